/*
 * Tests the BLAKE3 one-shot functions and the streaming Blake3 class in plain, keyed and
 * derive-key modes against fixed digests, on inputs built by pattern(). Beyond known answers, it
 * checks that the way input is split across update() calls never changes the digest, that
 * finalize() leaves the state usable, and that copying a hasher forks its state. The backend suite
 * switches the process-wide backend through set_blake3_backend in SetUp, skips backends the
 * processor refuses, and restores the saved one in TearDown. That way, later tests run on the
 * backend the process started with.
 */
#include "base/crypto/blake3.h"

#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The expected strings below are all lowercase, so these tests require hex_encode to produce
// lowercase digits.
std::string hex(const crypto::Blake3Digest& d) { return base::hex_encode(d); }

// The pattern of BLAKE3's published test vectors: byte i is i % 251.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Byte 250 is 250, byte 251 wraps to 0, and byte 256 is 5, so the bytes do not repeat with a
  // period of 64 or 1024.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Value-initialized, so all 32 bytes are zero; every fixed keyed digest in this file uses it.
constexpr std::array<std::uint8_t, 32> kZeroKey{};
// Serves both as data for the keyed hash and as the context string for key derivation.
constexpr std::string_view kImportContext = "vokra import key v1";

TEST(Blake3, EmptyInput) {
  // An empty span hashed in one shot and a fresh hasher finalized without any update must give the
  // same digest.
  EXPECT_EQ(hex(crypto::blake3({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(crypto::Blake3().finalize()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Checks the one-shot keyed function against the streaming keyed hasher, which is fed through the
// string_view overload of update.
TEST(Blake3, KeyedHashWithZeroKey) {
  std::string_view text = kImportContext;
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(hex(crypto::blake3_keyed(kZeroKey, data)),
            "afa184b41ee6505d928981ef2247bb36adc55d88a57acb647ebc31a57c23e206");
  crypto::Blake3 h = crypto::Blake3::keyed(kZeroKey);
  h.update(text);
  EXPECT_EQ(hex(h.finalize()), "afa184b41ee6505d928981ef2247bb36adc55d88a57acb647ebc31a57c23e206");
}

TEST(Blake3, DeriveKeyOverZeroMaterial) {
  EXPECT_EQ(hex(crypto::blake3_derive_key(kImportContext, kZeroKey)),
            "b7f8a11b1c47269bc8307865349ea6d7501c8993ee2790277962ec9fcd0ba194");
}

// Only inequality is checked; even an empty derive-key context must not collapse to the plain
// hash.
TEST(Blake3, ModesDiffer) {
  auto data = pattern(100);
  auto plain = crypto::blake3(data);
  EXPECT_NE(plain, crypto::blake3_keyed(kZeroKey, data));
  EXPECT_NE(plain, crypto::blake3_derive_key("", data));
  EXPECT_NE(crypto::blake3_derive_key("a", data), crypto::blake3_derive_key("b", data));
}

// 1500 bytes is one whole chunk plus 476 bytes, so finalize() runs with a partly filled second
// chunk, and update() must then carry on from that exact state.
TEST(Blake3, FinalizeCanBeRepeatedAndUpdateContinues) {
  auto data = pattern(3000);
  crypto::Blake3 h;
  h.update(std::span(data).first(1500));
  auto first = h.finalize();
  EXPECT_EQ(first, h.finalize());
  EXPECT_EQ(first, crypto::blake3(std::span(data).first(1500)));
  h.update(std::span(data).subspan(1500));
  EXPECT_EQ(h.finalize(), crypto::blake3(data));
}

// 1100 bytes is one chunk plus 76 bytes; b's later update must not change what a finalizes to.
TEST(Blake3, CopyForksTheState) {
  auto data = pattern(2500);
  crypto::Blake3 a;
  a.update(std::span(data).first(1100));
  crypto::Blake3 b = a;
  b.update(std::span(data).subspan(1100));
  EXPECT_EQ(a.finalize(), crypto::blake3(std::span(data).first(1100)));
  EXPECT_EQ(b.finalize(), crypto::blake3(data));
}

// Known answers for the pattern input (plain and keyed with the zero key), as b3sum 1.2.0 gives
// them; the e2e test compares with b3sum itself on more lengths and modes.
struct KnownAnswer {
  std::size_t length;
  const char* plain;
  const char* keyed;
};

class Blake3KnownAnswerTest : public ::testing::TestWithParam<KnownAnswer> {};

// Lengths 64 and 1024 fill exactly one block and one chunk; 1025 starts a second chunk; 31751 is
// 31 chunks plus 7 bytes.
TEST_P(Blake3KnownAnswerTest, MatchesB3sum) {
  auto data = pattern(GetParam().length);
  EXPECT_EQ(hex(crypto::blake3(data)), GetParam().plain);
  EXPECT_EQ(hex(crypto::blake3_keyed(kZeroKey, data)), GetParam().keyed);
}

INSTANTIATE_TEST_SUITE_P(Pattern, Blake3KnownAnswerTest, ::testing::Values(
    KnownAnswer{1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
                "7d397ccf19dd22eb07d94cefa0f205c3e49074d5a23e914c0b3e9f93b1901873"},
    KnownAnswer{64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98",
                "225dcf337f4cec8733dfa5a6c8b04911ee3e3dcbe851fe918f3c4c8ef226fee3"},
    KnownAnswer{1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
                "f8bdd3bd7fe99a845750baf5d3e9c3a4d3a49833648f1e595ea26c47c086fdec"},
    KnownAnswer{1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
                "95ae79edf6fbcf044b8f554063d9886f3b5d9c2cb795ebfcda97b2b5fc186ad4"},
    KnownAnswer{2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
                "9fbdfba9369bce51299be209a69957eaf48beb3238774346e96ddd439f6208f7"},
    KnownAnswer{8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
                "f43c8a9b0202022ca3cd8b69d81359022852f591207fe169d716201acea07fc0"},
    KnownAnswer{31751, "c40b37349bf136062d9b600390005e60f06d397359930c0c32e44bf819a74bbc",
                "eed11e417e026ab221a4c4d20a18e86dc10b00cc7b5fc4777bbaa23e3f463e13"}));

// The enumerator order must match kModeNames in split_case_name, which indexes that array by the
// enumerator's value.
enum class Mode { plain, keyed, derive };

crypto::Blake3 make_hasher(Mode mode) {
  // A fixed 32-byte key; only its being the same on every call matters, since digests are compared
  // with one another rather than with fixed values.
  static constexpr std::array<std::uint8_t, 32> kKey = {
      'w', 'h', 'a', 't', 's', ' ', 't', 'h', 'e', ' ', 'E', 'l', 'v', 'i', 's', 'h',
      ' ', 'w', 'o', 'r', 'd', ' ', 'f', 'o', 'r', ' ', 'f', 'r', 'i', 'e', 'n', 'd'};
  // Mode::plain breaks out to the default-constructed hasher, so every path returns.
  switch (mode) {
    case Mode::keyed: return crypto::Blake3::keyed(kKey);
    case Mode::derive: return crypto::Blake3::derive_key("vokra split test");
    case Mode::plain: break;
  }
  return crypto::Blake3();
}

// Feeds data in pieces of `step` bytes, the last one shorter: for length 100 and step 64, the
// pieces are 64 and 36 bytes. Empty data finalizes a fresh hasher. Step must be nonzero, or i
// never advances.
crypto::Blake3Digest hash_in_steps(Mode mode, std::span<const std::uint8_t> data,
                                   std::size_t step) {
  crypto::Blake3 h = make_hasher(mode);
  for (std::size_t i = 0; i < data.size(); i += step) {
    h.update(data.subspan(i, std::min(step, data.size() - i)));
  }
  return h.finalize();
}

struct SplitCase {
  Mode mode;
  std::size_t length;
};

class Blake3SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Lengths around block (64), chunk (1024) and subtree (2^k chunks) boundaries.
TEST_P(Blake3SplitTest, AnySplitGivesTheOneShotDigest) {
  auto [mode, length] = GetParam();
  auto data = pattern(length);
  crypto::Blake3 one_shot = make_hasher(mode);
  one_shot.update(data);
  // The reference is a single update() on a hasher of the same mode, so keyed and derive modes
  // need no fixed digests here.
  auto want = one_shot.finalize();

  // Steps just below, at and above the block and chunk sizes.
  for (std::size_t step : {1, 3, 63, 64, 65, 1000, 1023, 1024, 1025, 4096}) {
    EXPECT_EQ(hash_in_steps(mode, data, step), want) << "length " << length << " step " << step;
  }
  // Two updates, cut at every position near a block or chunk boundary.
  for (std::size_t cut = 0; cut <= length; ++cut) {
    std::size_t in_block = cut % 64;
    // Keeps cuts at offsets 0, 1 and 63 within a block, plus cuts 0 to 2. For length 129, the cuts
    // tried are 0, 1, 2, 63, 64, 65, 127, 128 and 129.
    if (in_block > 1 && in_block < 63 && cut > 2) continue;
    crypto::Blake3 h = make_hasher(mode);
    h.update(std::span(data).first(cut));
    h.update(std::span(data).subspan(cut));
    // ASSERT stops at the first bad cut, so one fault does not report every cut of a long input.
    ASSERT_EQ(h.finalize(), want) << "length " << length << " cut " << cut;
  }
}

// 3 modes times 25 lengths gives 75 cases.
std::vector<SplitCase> split_cases() {
  std::vector<SplitCase> cases;
  for (Mode mode : {Mode::plain, Mode::keyed, Mode::derive}) {
    for (std::size_t length : {0, 1, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025, 2047, 2048, 2049,
                               3071, 3072, 3073, 4095, 4096, 4097, 8191, 8192, 8193, 16385,
                               31 * 1024 + 7}) {
      cases.push_back({mode, length});
    }
  }
  return cases;
}

// Gives test names such as "keyed_1025".
std::string split_case_name(const ::testing::TestParamInfo<SplitCase>& info) {
  static constexpr const char* kModeNames[] = {"plain", "keyed", "derive"};
  return kModeNames[static_cast<int>(info.param.mode)] + std::string("_") +
         std::to_string(info.param.length);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Blake3SplitTest, ::testing::ValuesIn(split_cases()),
                         split_case_name);


// Every backend the processor has, on lengths that reach each of its paths: a partial and a
// whole first chunk, runs of chunks hashed 8, 4 and 1 at a time, subtrees cut short by the end
// of the input, and the 64-chunk subtrees of a long input. Digests from b3sum 1.2.0.
struct BackendCase {
  std::size_t length;
  const char* plain;
  const char* keyed;
};

// 16383 is 16 chunks minus one byte, 65536 is exactly 64 chunks, and 66559 is 64 whole chunks plus
// 1023 bytes. (1 << 20) + 7 is 1024 chunks plus 7 bytes.
constexpr BackendCase kBackendCases[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "a7f91ced0533c12cd59706f2dc38c2a8c39c007ae89ab6492698778c8684c483"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "7d397ccf19dd22eb07d94cefa0f205c3e49074d5a23e914c0b3e9f93b1901873"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "5c84fdfd612fd006e44d1aa12017e1cc0b857b14ff26ef2ccba72df1f79b707d"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "f8bdd3bd7fe99a845750baf5d3e9c3a4d3a49833648f1e595ea26c47c086fdec"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "95ae79edf6fbcf044b8f554063d9886f3b5d9c2cb795ebfcda97b2b5fc186ad4"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "0da50b9b5140195e85d75a4f7812d32ba08bbf71cb6508078bd088230aa08228"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "a468ac835f48f02295446f0bf4d974b60fab56c948062b9b8b4b7268a77414e1"},
    {16383, "7529418ecb789a30254899f229522ccde05234d2019c5ec5072bc4685a57658d",
     "40c6086865f46ccb88ed6142d0880d9a85a7c0f92f5f80af13e45a85a537480d"},
    {16385, "1dabe216be2578830263b049de1639f39f05a4da616b9b78c7a5e4e41662fd1f",
     "1d06e291a0f2005e1c6377cd4b73236591fc55ceeca60748a22c5f99bbc78d04"},
    {65536, "68d647e619a930e7b1082f74f334b0c65a315725569bdc123f0ee11881717bfe",
     "7863657e4361feffe3274715de78cd49cb64675bc48ea9ba2cc7f7960f4e5eb9"},
    {66559, "cb3009b7bbeb1aa47aafe07984db267cdce83bd6c5737fa3f0076f71c237174f",
     "08972fdfb884bc5b05dd921104bcbf310f3c768738777dc92d5427400b08f999"},
    {(1 << 20) + 7, "89541f1047f7a56806fe16efda4c2cdc45f141c838e413019f0124189fa55232",
     "db61409311d339d0b81c6f144b03918a096b98dbad2847805a6d348d3d678076"},
};

class Blake3BackendTest : public ::testing::TestWithParam<crypto::Blake3Backend> {
 protected:
  void SetUp() override {
    saved_ = crypto::blake3_backend();
    // The current backend is saved before any switch, so TearDown restores the right one even when
    // the switch is refused.
    if (!crypto::set_blake3_backend(GetParam())) GTEST_SKIP() << "the processor lacks it";
  }
  void TearDown() override { crypto::set_blake3_backend(saved_); }

 private:
  crypto::Blake3Backend saved_{};
};

TEST_P(Blake3BackendTest, MatchesB3sumOnLongInputs) {
  for (const BackendCase& c : kBackendCases) {
    auto data = pattern(c.length);
    EXPECT_EQ(hex(crypto::blake3(data)), c.plain) << c.length;
    EXPECT_EQ(hex(crypto::blake3_keyed(kZeroKey, data)), c.keyed) << c.length;
    // Fed in odd pieces, runs of whole chunks start at chunks whose index is not a power of two.
    crypto::Blake3 h;
    // The first piece ends 904 bytes into chunk 4, so the whole chunks of the next piece start at
    // chunk 5.
    for (std::size_t i = 0; i < data.size(); i += 5000) {
      h.update(std::span(data).subspan(i, std::min<std::size_t>(5000, data.size() - i)));
    }
    EXPECT_EQ(hex(h.finalize()), c.plain) << c.length << " in pieces";
  }
}

// Repeats two of the parameterized known answers and the derive-key answer under each backend in
// turn.
TEST_P(Blake3BackendTest, KnownAnswersAndDerivedKeys) {
  for (const KnownAnswer& k : {KnownAnswer{8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
                                           "f43c8a9b0202022ca3cd8b69d81359022852f591207fe169d716201acea07fc0"},
                               KnownAnswer{31751, "c40b37349bf136062d9b600390005e60f06d397359930c0c32e44bf819a74bbc",
                                           "eed11e417e026ab221a4c4d20a18e86dc10b00cc7b5fc4777bbaa23e3f463e13"}}) {
    auto data = pattern(k.length);
    EXPECT_EQ(hex(crypto::blake3(data)), k.plain);
    EXPECT_EQ(hex(crypto::blake3_keyed(kZeroKey, data)), k.keyed);
  }
  EXPECT_EQ(hex(crypto::blake3_derive_key(kImportContext, kZeroKey)),
            "b7f8a11b1c47269bc8307865349ea6d7501c8993ee2790277962ec9fcd0ba194");
}

std::string backend_name(const ::testing::TestParamInfo<crypto::Blake3Backend>& info) {
  // Indexed by the enumerator's integer value, so this array must follow the declaration order of
  // Blake3Backend.
  static constexpr const char* kNames[] = {"portable", "sse41", "avx2"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Backends, Blake3BackendTest,
                         ::testing::Values(crypto::Blake3Backend::portable,
                                           crypto::Blake3Backend::sse41,
                                           crypto::Blake3Backend::avx2),
                         backend_name);

}  // namespace
