// Message bodies and blob files, checked against b3sum for the digests and derived keys.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto/aead.h"
#include "core/client/codec.h"
#include "core/client/events/body_crypto.h"
#include "core/client/messaging/blob_crypto.h"
#include "core/client/testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;

// Runs a command and returns its standard output with trailing newlines and spaces cut; if popen
// fails the result is empty, which no expected digest equals.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-seal-XXXXXX";
    // mkdtemp replaces the XXXXXX in `tmpl` in place with a new, unique directory name.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VOKRA_DATA", (root_ / "data").c_str(), 1);
    auto c = client::open({root_ / "a", "host", "linux", "Vokra test"});
    ASSERT_TRUE(c);
    c_ = *c;
  }
  void TearDown() override {
    // The client is released before the directory holding its files is removed.
    c_.reset();
    fs::remove_all(root_);
  }
  base::Result<std::optional<base::Bytes>> open(std::string_view ch, const std::optional<model::Enc>& e) {
    // decrypt_body is called with the store lock held, as the client's own store reads are.
    std::lock_guard lock(c_->store_mutex());
    return client::decrypt_body(c_->db(), ch, e);
  }
  fs::path root_;
  std::shared_ptr<client::Client> c_;
};

TEST_F(BodyTest, SealsUnderTheNewestEpochAndOpensOnlyForItsChannel) {
  EXPECT_EQ(client::encrypt_body(*c_, "a", base::as_bytes("x")).error().message(), "no_key");
  const Key32 k0 = random_key(), k3 = random_key(), k4 = random_key();
  ASSERT_TRUE(put_key(*c_, "a", 0, k0));
  ASSERT_TRUE(put_key(*c_, "a", 3, k3));
  auto empty = client::encrypt_body(*c_, "a", {});
  ASSERT_TRUE(empty);
  // The newest epoch, 3, seals the body, not epoch 0.
  EXPECT_EQ(empty->epoch, 3u);
  // 54 characters is 40 bytes in unpadded base64, the cost of an empty body; 39 bytes are refused
  // below as short.
  EXPECT_EQ(empty->ct.size(), 54u);
  EXPECT_EQ(**open("a", *empty), base::Bytes{});
  ASSERT_TRUE(put_key(*c_, "b", 3, k3));
  // The same key stored for channel "b" does not open it, so the channel is part of the seal.
  EXPECT_EQ(open("b", *empty).error().message(), "no se pudo descifrar");
  ASSERT_TRUE(put_key(*c_, "a", 4, k4));
  auto again = client::encrypt_body(*c_, "a", base::as_bytes("hola"));
  auto twice = client::encrypt_body(*c_, "a", base::as_bytes("hola"));
  EXPECT_EQ(again->epoch, 4u);
  EXPECT_NE(again->ct, twice->ct);
  EXPECT_EQ(base::as_text(**open("a", *twice)), "hola");
}

TEST_F(BodyTest, DecryptionEdgeCases) {
  const Key32 k = random_key();
  ASSERT_TRUE(put_key(*c_, "a", 0, k));
  // Missing key: decided before ct is read.
  EXPECT_FALSE(*open("a", model::Enc{7, "!!not base64!!"}));
  EXPECT_EQ(open("a", std::nullopt).error().message(), "sin contenido cifrado");
  auto sealed = DeviceFixture::seal(k, 0, "a", "hola");
  // Any amount of '=' padding after the base64 text is accepted.
  for (const char* pad : {"=", "==", "==="}) {
    EXPECT_EQ(base::as_text(**open("a", model::Enc{0, sealed.ct + pad})), "hola") << pad;
  }
  EXPECT_EQ(open("a", model::Enc{0, "a*b"}).error().message(), "base64");
  const base::Bytes b39(39, 1);
  EXPECT_EQ(open("a", model::Enc{0, client::encode_base64(b39)}).error().message(),
            "cifrado corto");
  // Flipping one bit at offset 0, 30 or 43 makes decryption fail; for "hola" the body is 44 bytes,
  // so 43 is its last byte.
  for (std::size_t i : {0u, 30u, 43u}) {
    auto raw = *client::decode_base64(sealed.ct);
    raw[i] ^= 1;
    EXPECT_EQ(open("a", model::Enc{0, client::encode_base64(raw)}).error().message(),
              "no se pudo descifrar");
  }
}

// Epoch 1000005 opens under the key that keyed BLAKE3 with the epoch-5 key gives over "vokra
// import key v1", computed here by b3sum. Epoch 999999 uses its own stored key, and epoch 1000000
// finds no epoch-0 key.
TEST_F(BodyTest, ImportedEpochsOpenUnderTheKeyB3sumDerives) {
  const Key32 k5 = random_key(), k999999 = random_key();
  ASSERT_TRUE(put_key(*c_, "a", 5, k5));
  ASSERT_TRUE(put_key(*c_, "a", 999999, k999999));
  std::ofstream(root_ / "k5", std::ios::binary).write(reinterpret_cast<const char*>(k5.data()), 32);
  std::ofstream(root_ / "in") << "vokra import key v1";
  // With --keyed, b3sum reads the 32-byte key from standard input and hashes the named file.
  const std::string hex = shell("b3sum --keyed --no-names " + (root_ / "in").string() + " < " +
                                (root_ / "k5").string());
  auto derived = client::parse_key_hex(hex);
  ASSERT_TRUE(derived) << hex;
  EXPECT_EQ(base::as_text(**open("a", DeviceFixture::seal(*derived, 1000005, "a", "viejo"))),
            "viejo");
  EXPECT_EQ(base::as_text(**open("a", DeviceFixture::seal(k999999, 999999, "a", "y"))), "y");
  EXPECT_FALSE(*open("a", DeviceFixture::seal(k5, 1000000, "a", "x")));  // no epoch-0 key
}

class BlobSizeTest : public ::testing::TestWithParam<std::size_t> {};
TEST_P(BlobSizeTest, SizeIdAndRoundTripMatchB3sum) {
  const std::size_t size = GetParam();
  const Key32 key = random_key();
  base::Bytes plain(size);
  // Byte i is i*7 cut to 8 bits, so every chunk holds known, varied data.
  for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  auto blob = client::encrypt_blob(key, plain);
  ASSERT_TRUE(blob);
  // Ceiling division: a size of zero has no chunks, so its blob is empty. Each chunk adds 44
  // bytes.
  const std::size_t chunks = (size + client::kBlobChunk - 1) / client::kBlobChunk;
  EXPECT_EQ(blob->bytes.size(), size + 44 * chunks);
  const fs::path out = fs::temp_directory_path() / ("vokra-blob-" + std::to_string(size));
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(blob->bytes.data()), blob->bytes.size());
  // The blob id is the plain BLAKE3 digest of the encrypted bytes, as b3sum prints it.
  EXPECT_EQ(blob->id, shell("b3sum --no-names " + out.string()));
  fs::remove(out);
  EXPECT_EQ(*client::decrypt_blob(key, blob->bytes, size), plain);
}
INSTANTIATE_TEST_SUITE_P(Sizes, BlobSizeTest, ::testing::Values(0u, 1048576u, 1048577u));

TEST(BlobTest, DamagedBlobFilesFailWithTheirReason) {
  const Key32 key = random_key();
  base::Bytes plain(2 * client::kBlobChunk + 5, 9);
  auto blob = *client::encrypt_blob(key, plain);
  // The length of one stored full chunk: a whole plaintext chunk plus its 44 bytes.
  const std::size_t c0 = client::kBlobChunk + 44;
  auto err = [&](const base::Bytes& b, std::uint64_t size) {
    auto r = client::decrypt_blob(key, b, size);
    return r ? std::string("ok") : r.error().message();
  };
  // The first two chunks are exchanged. Each still opens alone but fails in the wrong place, so a
  // chunk's position is sealed with it.
  base::Bytes swapped(blob.bytes.begin() + c0, blob.bytes.begin() + 2 * c0);
  swapped.insert(swapped.end(), blob.bytes.begin(), blob.bytes.begin() + c0);
  swapped.insert(swapped.end(), blob.bytes.begin() + 2 * c0, blob.bytes.end());
  EXPECT_EQ(err(swapped, plain.size()), "no se pudo descifrar");
  // Dropping the whole last chunk reads as a size mismatch, while a missing or extra trailing byte
  // reads as a cut blob.
  EXPECT_EQ(err(base::Bytes(blob.bytes.begin(), blob.bytes.begin() + 2 * c0), plain.size()),
            "tamaño distinto");
  EXPECT_EQ(err(base::Bytes(blob.bytes.begin(), blob.bytes.end() - 1), plain.size()),
            "blob cortado");
  base::Bytes trailing = blob.bytes;
  trailing.insert(trailing.end(), {0, 0, 0});
  EXPECT_EQ(err(trailing, plain.size()), "blob cortado");
  EXPECT_EQ(err(blob.bytes, plain.size() + 1), "tamaño distinto");
  // A last chunk of only 7 bytes is too short to hold its 44 added bytes.
  base::Bytes short_chunk(blob.bytes.begin(), blob.bytes.begin() + c0);
  short_chunk.insert(short_chunk.end(), {0, 0, 0, 3, 1, 2, 3});
  EXPECT_EQ(err(short_chunk, plain.size()), "cifrado corto");
  auto other = *client::encrypt_blob(key, plain);
  // Sealing the same plaintext again gives a different id.
  EXPECT_NE(other.id, blob.id);
}

}  // namespace
