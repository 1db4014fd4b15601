/*
 * Tests the canonical signing bytes against a fixed expected text, and checks that verify_author
 * accepts a signed event and refuses each bad case with its own message. Helpers build a
 * deterministic key from a seed, parse body trees, upper-case hex text and make a two-device
 * directory. The second device in that directory carries the event's author.
 */
#include "core/model/event_sign.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

crypto::SigningKey test_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  // Seed bytes run first, first+1, up to first+31, so the same argument always gives the same key
  // and the fixed author hex below.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return crypto::SigningKey::from_seed(seed);
}

// Dereferenced unchecked; the test uses it only for bodies it writes itself.
json::Value body_of(std::string_view text) { return *json::Value::from_str(text); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

model::Directory directory_with(const model::Event& ev, std::string person) {
  model::Directory dir;
  model::Device other;
  // The first device has a different key, so the lookup must search past index 0; the author sits
  // at index 1, which the revocation case edits.
  other.key = std::string(64, '0');
  other.person = "p0";
  model::Device d;
  d.key = ev.author;
  d.person = std::move(person);
  dir.devices = {other, d};
  return dir;
}

TEST(EventSigningBytes, FixedMembersSortedBodyAndEscapes) {
  model::Event ev;
  ev.channel = "c1";
  ev.author = "ab";
  ev.person = "p1";
  ev.seq = 7;
  ev.ts = -5;
  ev.kind = model::EventKind::msg_delete;
  // The body is given unsorted and with escapes, to show that the bytes sort keys at every depth
  // and re-escape strings; sig is set to show that it stays out.
  ev.body = body_of(R"({"z":{"b":1,"a":[2.5,"\t\"é\u001f"]},"a":null})");
  ev.sig = "ignored";
  EXPECT_EQ(model::event_signing_bytes(ev),
            "{\"v\":1,\"channel\":\"c1\",\"author\":\"ab\",\"person\":\"p1\",\"seq\":7,\"ts\":-5,"
            "\"kind\":\"msg.delete\",\"body\":{\"a\":null,\"z\":{\"a\":[2.5,\"\\t\\\"é\\u001f\"],"
            "\"b\":1}},\"enc\":null}");
  model::Event same = ev;
  // The same tree with its members in another order gives identical bytes.
  same.body = body_of(R"({"a":null,"z":{"a":[2.5,"\t\"é\u001f"],"b":1}})");
  EXPECT_EQ(model::event_signing_bytes(same), model::event_signing_bytes(ev));
  // With an envelope, body is written as null and enc as an object of epoch then ct.
  ev.enc = model::Enc{1000001, "Y3Q"};
  ev.body = json::Value();
  const auto bytes = model::event_signing_bytes(ev);
  EXPECT_EQ(bytes.substr(bytes.find("\"body\"")),
            "\"body\":null,\"enc\":{\"epoch\":1000001,\"ct\":\"Y3Q\"}}");
}

TEST(VerifyAuthor, SignedEventsVerifyAndEachFaultHasItsText) {
  const auto key = test_key(0);
  auto ev = event::sign_new(key, "c1", "p1", 1, 1767225600000, model::EventKind::msg,
                            body_of(R"({"text":"hola"})"), std::nullopt);
  EXPECT_EQ(ev.author, "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(ev.sig.size(), 128u);
  const auto dir = directory_with(ev, "p1");
  EXPECT_TRUE(event::verify_author(ev, dir));
  const auto id = event::compute_id(ev);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto upper_sig = ev;
  upper_sig.sig = upper(ev.sig);
  EXPECT_TRUE(event::verify_author(upper_sig, dir));
  // The signature check decodes the hex, so the re-cased sig still verifies, yet the id changes.
  EXPECT_NE(event::compute_id(upper_sig), id);

  auto upper_author = ev;
  upper_author.author = upper(ev.author);
  // The directory holds the lower-case key, so the exact match fails before any decoding.
  EXPECT_EQ(event::verify_author(upper_author, dir).error().message(), "autor desconocido");
  // Found under its upper-case spelling, the key decodes, but the signed bytes hold the author.
  EXPECT_EQ(event::verify_author(upper_author, directory_with(upper_author, "p1")).error().message(),
            "firma no válida");

  EXPECT_EQ(event::verify_author(ev, directory_with(ev, "p2")).error().message(),
            "el aparato no es de esa persona");
  // Revocation is the pipeline's business: who signed is still settled here.
  auto revoked = dir;
  revoked.devices[1].revoked = true;
  // The device's revoked flag is never consulted by verify_author.
  EXPECT_TRUE(event::verify_author(ev, revoked));

  auto short_author = ev;
  short_author.author = "abcd";
  EXPECT_EQ(event::verify_author(short_author, directory_with(short_author, "p1")).error().message(),
            "llave de 32 bytes");
  // An odd digit count fails to decode and is reported as the wrapped "hex" error.
  short_author.author = "abc";
  EXPECT_EQ(event::verify_author(short_author, directory_with(short_author, "p1")).error().message(),
            "hex");

  auto changed = ev;
  changed.body = body_of(R"({"text":"adiós"})");
  EXPECT_EQ(event::verify_author(changed, dir).error().message(), "firma no válida");
  auto bad_sig = ev;
  // Not hex, so the sig decoder fails after the author checks pass.
  bad_sig.sig = "zz";
  auto err = event::verify_author(bad_sig, dir);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message(), "hex");  // the decoder's own text, not wrapped
}

}  // namespace
