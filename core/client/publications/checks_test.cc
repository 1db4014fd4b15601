// The checks of what the anchor forwards and of the texts keys travel in, with their exact
// error texts.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/crypto/signing_key.h"
#include "base/encoding.h"
#include "core/client/codec.h"
#include "core/client/publications/verify.h"

namespace {

// A fixed seed makes the space key identical on every run; sign_hex signs with that key.
crypto::SigningKey space_signer() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return crypto::SigningKey::from_seed(seed);
}

// The signature as hex text, the form verify_signed receives.
std::string sign_hex(const crypto::SigningKey& k, std::string_view bytes) {
  return base::hex_encode(k.sign(base::as_bytes(bytes)));
}

// The body as an anchor may write it: members in its own order, spaced out.
constexpr std::string_view kBodyText =
    R"({"version": 3, "space": "s1", "persons": [], "devices": [],
        "settings": {"ai_default": "all", "read_receipts": true, "ai_engine": "x"}})";

// Parses the directory from raw text, so from_str keeps the body's own member order and spacing;
// an empty `sig` is used only to read signed_bytes.
model::SignedDirectory received(std::string_view sig) {
  auto d = model::SignedDirectory::from_str(R"({"sig":")" + std::string(sig) + R"(","body":)" +
                                            std::string(kBodyText) + "}");
  EXPECT_TRUE(d) << d.error().display();
  return *d;
}

// Gives "ok" or the full displayed error, wrapper text included.
std::string outcome(const base::Result<void>& r) { return r ? "ok" : r.error().display(); }

TEST(VerifySignedTest, DirectoryIsCheckedOverTheKeptBytesWithoutPrefix) {
  const auto k = space_signer();
  const std::string key = base::hex_encode(k.public_key());
  const std::string kept = received("").signed_bytes();
  // The kept bytes differ from a fresh serialization, which is what makes checking over the
  // received bytes observable.
  ASSERT_NE(kept, received("").body.serialize());  // another member order than ours

  auto d = received(sign_hex(k, kept));
  EXPECT_EQ(outcome(directory::verify_signed(d, key)), "ok");
  // Without the kept bytes the body is written afresh, in our order.
  auto fresh = d;
  // Without the kept bytes verify_signed must reserialize, and the signature over the original
  // bytes no longer matches.
  fresh.raw.reset();
  EXPECT_EQ(outcome(directory::verify_signed(fresh, key)),
            "directorio con firma no válida: firma no válida");
  // Re-signing the fresh serialization makes the same directory verify again.
  fresh.sig = sign_hex(k, fresh.body.serialize());
  EXPECT_EQ(outcome(directory::verify_signed(fresh, key)), "ok");
  // Nothing goes before the bytes.
  EXPECT_EQ(outcome(directory::verify_signed(received(sign_hex(k, "vokra directory|" + kept)), key)),
            "directorio con firma no válida: firma no válida");
}

TEST(VerifySignedTest, KeyAndSignatureTextsFailWithTheirOwnErrors) {
  const auto k = space_signer();
  const std::string key = base::hex_encode(k.public_key());
  const std::string sig = sign_hex(k, received("").signed_bytes());
  std::string upper = key;
  // Every hex digit upper-cased; the first case expects the key parser to accept it.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* what;
    std::string key, sig, want;
  } cases[] = {
      {"upper-case key", upper, sig, "ok"},
      {"62-digit key", key.substr(0, 62), sig, "llave de 32 bytes"},
      {"not hex", "g" + key.substr(1), sig, "hex"},
      {"65-byte signature", key, sig + "00",
       "directorio con firma no válida: firma de longitud errónea"},
      {"other key", std::string(63, '0') + "1", sig, "directorio con firma no válida"},
  };
  // Wants containing ':' are compared with the full display, the others with message() only, which
  // shows that key errors arrive without the directory wrapper.
  for (const auto& c : cases) {
    auto r = directory::verify_signed(received(c.sig), c.key);
    const std::string got = r ? "ok" : r.error().message();
    if (c.want.find(':') != std::string::npos) {
      EXPECT_EQ(outcome(r), c.want) << c.what;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
  // 127 digits: the hex decoder's own error, neither wrapped nor "hex".
  auto odd = directory::verify_signed(received(sig.substr(0, 127)), key);
  // An odd-length signature fails inside the hex decoder, before any wrapping by verify_signed.
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().message(), "hex");
  EXPECT_EQ(odd.error().message().find("directorio"), std::string::npos);
}

TEST(VerifySignedTest, AvatarsAreSignedAfterTheirPrefix) {
  const auto k = space_signer();
  const std::string key = base::hex_encode(k.public_key());
  model::SignedAvatars s;
  s.body.space = "s1";
  s.body.version = 2;
  s.body.items = {model::Avatar{"p1", "image/png", "iVBORw0KGgo", 5}};
  const std::string bare = s.body.serialize();
  // Avatars, unlike the directory, are signed over a prefix followed by the body, so a signature
  // over the bare body fails.
  s.sig = sign_hex(k, "vokra avatars|" + bare);
  EXPECT_EQ(outcome(avatars::verify_signed(s, key)), "ok");
  s.sig = sign_hex(k, bare);
  EXPECT_EQ(outcome(avatars::verify_signed(s, key)), "avatares con firma no válida: firma no válida");
  // One extra byte makes a length error, distinct from a mismatch.
  s.sig += "00";
  EXPECT_EQ(outcome(avatars::verify_signed(s, key)),
            "avatares con firma no válida: firma de longitud errónea");
}

TEST(CodecTest, Base64AndKeyTexts) {
  const struct {
    const char* in;
    const char* want;  // the decoded text, or the error's message
  } base64[] = {
      {"aGk", "hi"},      {"aGk=", "hi"},    {"aGk==", "hi"},    {"aGVsbG8", "hello"},
      {"", ""},           {"aG-k", "base64"}, {"aG_k", "base64"}, {"aG=k", "base64"},
      {"aGl", "base64"},  // the last character carries set bits beyond the data
      {"a", "base64"},
  };
  // Each case compares either the decoded text or the error message.
  for (const auto& c : base64) {
    auto r = client::decode_base64(c.in);
    EXPECT_EQ(r ? std::string(r->begin(), r->end()) : r.error().message(), c.want) << c.in;
    if (!r) {
      // Every base64 failure must carry a cause beneath its "base64" message.
      EXPECT_NE(r.error().cause(), nullptr) << c.in;
    }
  }
  // 64 hex digits give 32 bytes; 63 digits fail as hex, while 62 and 66 parse as hex but fail on
  // length.
  const std::string key(64, 'a');
  const struct {
    std::string in;
    const char* want;
  } hex[] = {{key, "ok"}, {std::string(64, 'A'), "ok"}, {key.substr(0, 63), "hex"},
             {key.substr(0, 62), "llave de 32 bytes"}, {key + "aa", "llave de 32 bytes"},
             {"x" + key.substr(1), "hex"}};
  for (const auto& c : hex) {
    auto r = client::parse_key_hex(c.in);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.in;
  }
  // Upper- and lower-case digits decode to the same key.
  EXPECT_EQ(*client::parse_key_hex(std::string(64, 'A')), *client::parse_key_hex(key));
}

}  // namespace
