// The anchor's session, pairing and blob streams, driven by devices over in-memory connections
// and checked against python3-nacl, python3-spake2 and b3sum.
#include <sodium.h>

#include <functional>

#include "base/crypto/blake3.h"

#include "tools/test-anchor/test_python.h"
#include "tools/test-anchor/test_support.h"

namespace test_anchor::testing {
namespace {

using Keys = std::vector<std::string>;

// Member names in stored order, which for an ordered parse of wire text is the order they were
// sent in.
Keys keys_in_order(const OJ& o) {
  Keys v;
  for (auto it = o.begin(); it != o.end(); ++it) v.push_back(it.key());
  return v;
}

// Signs an event with the python script; returns (event JSON, expected id).
std::pair<J, std::string> python_event(const KeyPair& k, const std::string& person,
                                       std::uint64_t seq, const std::string& body) {
  // The script prints the signed event on its first line and its id on the second; the channel,
  // timestamp and kind are fixed.
  std::istringstream out(python(kSignEvent, {hex(k.seed()), "c1", person, std::to_string(seq),
                                             "1700000000000", "channel.update", body}));
  std::string ev, id;
  std::getline(out, ev);
  std::getline(out, id);
  return {J::parse(ev), id};
}

// The record goes through a temporary file; the result is true only if the script prints exactly
// "ok".
bool verify_with_python(const std::string& key, const std::string& prefix, const OJ& rec) {
  const auto path = std::filesystem::temp_directory_path() / ("rec-" + random_hex(6) + ".json");
  std::ofstream(path) << dump(rec);
  const std::string out = python(kVerifySigned, {key, prefix, path.string()});
  std::filesystem::remove(path);
  return trim_nl(out) == "ok";
}

// Each test starts from a harness with two enrolled devices, the first an admin.
class SessionTest : public ::testing::Test {
 protected:
  Harness h;
  TestDevice a{h}, b{h};
  void SetUp() override {
    a.enroll("Ana", "admin");
    b.enroll("Bruno");
  }
  // Greets both and drops what the greeting brought.
  void greet_both() {
    a.hello();
    b.hello();
    a.take();
    b.take();
  }
};

TEST_F(SessionTest, HelloGetsWelcomeThenHistoryThenPresence) {
  a.hello();
  // With no history, a greeting brings these four messages in this order.
  EXPECT_EQ(a.take_ops(), (std::vector<std::string>{"welcome", "caught_up", "receipts", "presence"}));
  b.hello();
  auto msgs = b.take();
  ASSERT_EQ(msgs.size(), 4u);
  const J& w = msgs[0];
  EXPECT_EQ(w["person"], b.person);
  EXPECT_EQ(w["last_seq"], 0);
  EXPECT_EQ(w["head"], 0);
  EXPECT_EQ(w["host"], "");
  EXPECT_EQ(w["caps"], J({"avatars", "endpoints", "persons", "invites", "channel_ops", "rename_ai"}));
  EXPECT_EQ(w["space"]["anchor_key"], h.anchor->anchor_key().public_hex());
  // Presence is sorted, so comparing against a sorted pair of persons is exact.
  std::vector<std::string> online = msgs[3]["online"];
  std::vector<std::string> both = {a.person, b.person};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(online, both);
  // A sees B arrive.
  EXPECT_EQ(a.take_op("presence")["online"], J(both));

  // Member orders as written on the wire.
  const OJ welcome = OJ::parse(b.text_of("welcome"));
  EXPECT_EQ(keys_in_order(welcome), (Keys{"op", "space", "directory", "person", "last_seq", "head",
                                          "host", "caps"}));
  EXPECT_EQ(keys_in_order(welcome["space"]), (Keys{"id", "name", "space_key", "anchor_key", "created"}));
  EXPECT_EQ(keys_in_order(welcome["directory"]), (Keys{"body", "sig"}));
  EXPECT_EQ(keys_in_order(welcome["directory"]["body"]),
            (Keys{"space", "version", "persons", "devices", "settings"}));
  EXPECT_EQ(keys_in_order(welcome["directory"]["body"]["persons"][0]),
            (Keys{"id", "name", "role", "color", "active", "created"}));
  EXPECT_EQ(keys_in_order(welcome["directory"]["body"]["devices"][0]),
            (Keys{"key", "boxkey", "person", "name", "os", "added", "revoked"}));
  EXPECT_EQ(keys_in_order(OJ::parse(b.text_of("receipts"))), (Keys{"op", "delivered", "read"}));
}

TEST_F(SessionTest, UnknownOrRevokedDeviceIsAskedToPair) {
  TestDevice stranger(h);
  stranger.hello();
  J m = stranger.take_op("need_pair");
  EXPECT_EQ(m["space_name"], "Acme");
  // Once revoked, an already enrolled key is treated like a stranger's and gets only need_pair.
  h.command(dump(J{{"cmd", "revoke"}, {"key", b.key_hex()}}));
  b.hello();
  EXPECT_EQ(b.take_ops(), std::vector<std::string>{"need_pair"});
}

TEST_F(SessionTest, PythonSignedEventIsStoredDeliveredAndIdempotent) {
  greet_both();
  // The body mixes nesting, null, a non-ASCII letter, a control character and a slash, so the
  // anchor's canonical bytes must match python's exactly for the signature to check.
  auto [ev, id] = python_event(a.key, a.person, 1, R"({"b":[1,{"d":null,"c":"é"}],"a":"x\u0001/"})");
  a.send({{"op", "push"}, {"events", {ev}}});
  J ack = a.take_op("push_ack");
  ASSERT_EQ(ack["results"].size(), 1u);
  // The id python computed is paired with order number 1.
  EXPECT_EQ(ack["results"][0], J({{"id", id}, {"n", 1}}));
  EXPECT_EQ(a.take_ops(), std::vector<std::string>{}) << "no echo to the pusher";
  J got = b.take_op("events");
  EXPECT_EQ(got["backfill"], false);
  ASSERT_EQ(got["events"].size(), 1u);
  EXPECT_EQ(got["events"][0]["n"], 1);
  EXPECT_EQ(got["events"][0]["ev"]["sig"], ev["sig"]);
  const OJ sent = OJ::parse(b.text_of("events"));
  EXPECT_EQ(keys_in_order(sent), (Keys{"op", "events", "backfill"}));
  EXPECT_EQ(keys_in_order(sent["events"][0]), (Keys{"n", "at", "ev"}));
  EXPECT_EQ(keys_in_order(sent["events"][0]["ev"]),
            (Keys{"v", "channel", "author", "person", "seq", "ts", "kind", "body", "sig"}));
  EXPECT_EQ(keys_in_order(OJ::parse(a.text_of("push_ack"))["results"][0]), (Keys{"id", "n"}));
  // The others' events leave before the pusher's acknowledgement.
  std::vector<std::string> order;
  // The "sent" log lines show the events for B were queued before A's push_ack.
  for (const auto& l : h.events("sent")) {
    const std::string op = l.value("op", "");
    if (op == "events" || op == "push_ack") order.push_back(op);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"events", "push_ack"}));

  // Pushing the same event again returns the same id and n, and nothing is delivered a second
  // time.
  a.send({{"op", "push"}, {"events", {ev}}});
  EXPECT_EQ(a.take_op("push_ack")["results"][0], J({{"id", id}, {"n", 1}}));
  EXPECT_EQ(b.take_ops(), std::vector<std::string>{});

  // A new connection of A learns its last seq and gets the history above its cursor.
  TestDevice again(h, KeyPair::from_seed(a.key.seed()));
  // A new connection greeting with cursor 0 gets its own last seq of 1, then the one event above
  // its cursor, then caught_up at head 1.
  again.hello(0);
  auto msgs = again.take();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["last_seq"], 1);
  EXPECT_EQ(msgs[0]["head"], 1);
  EXPECT_EQ(msgs[1]["op"], "events");
  EXPECT_EQ(msgs[2], J({{"op", "caught_up"}, {"head", 1}}));
  TestDevice later(h, KeyPair::from_seed(b.key.seed()));
  // A cursor at the head brings no events message between welcome and caught_up.
  later.hello(1);
  EXPECT_EQ(later.take_ops(), (std::vector<std::string>{"welcome", "caught_up", "receipts", "presence"}));
}


// An event signed here with the device's key over the anchor's own canonical bytes; the python
// test above pins those bytes.
J signed_event(const KeyPair& k, const std::string& person, std::uint64_t seq,
               J body = J::object()) {
  // Signed over canonical_bytes of the event and then passed through write_event and a parse, so
  // it looks exactly as a device would send it.
  Event e;
  e.channel = "c1";
  e.author = k.public_hex();
  e.person = person;
  e.seq = seq;
  e.ts = 1700000000000;
  e.kind = "msg.delete";
  e.body = std::move(body);
  e.sig = k.sign_hex(canonical_bytes(e));
  return J::parse(dump(write_event(e)));
}

TEST_F(SessionTest, PushRefusesWhatDoesNotCheckOut) {
  greet_both();
  a.send({{"op", "push"}, {"events", {signed_event(a.key, a.person, 1)}}});
  ASSERT_TRUE(a.take_op("push_ack")["results"][0].contains("n"));
  b.take();

  KeyPair stranger = KeyPair::generate();
  // Changed after signing, so only the signature check can catch it.
  J tampered = signed_event(a.key, a.person, 2);
  tampered["channel"] = "c2";
  // A float in the body makes the event invalid even though it is properly signed.
  J float_body = signed_event(a.key, a.person, 3, J{{"x", 1.5}});
  h.command(dump(J{{"cmd", "revoke"}, {"key", b.key_hex()}}));
  a.take();
  struct Case {
    J event;
    const char* error;
  };
  // The results come back in push order and are compared by index. Revoking B earlier is what
  // makes B's own event fail, and seq 1 with a new body is a repeat of the event already stored.
  const std::vector<Case> cases = {
      {J{{"v", 1}, {"channel", "c1"}}, "evento no válido"},
      {float_body, "evento no válido"},
      {signed_event(stranger, a.person, 1), "autor desconocido"},
      {signed_event(a.key, b.person, 4), "autor desconocido"},
      {signed_event(b.key, b.person, 1), "aparato revocado"},
      {tampered, "firma no válida"},
      {signed_event(a.key, a.person, 1, J{{"other", 1}}), "seq repetido"},
  };
  J events = J::array();
  for (const auto& c : cases) events.push_back(c.event);
  a.send({{"op", "push"}, {"events", events}});
  J results = a.take_op("push_ack")["results"];
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].value("error", ""), cases[i].error) << i;
    EXPECT_FALSE(results[i].contains("n")) << i;
  }
  // Even a refused event's result carries the id of the event as submitted.
  EXPECT_EQ(results[6]["id"], event_id(*read_event(cases[6].event)));
  // Head stays at 1: none of the seven events was stored.
  EXPECT_EQ(h.space().head(), 1u);
}

TEST_F(SessionTest, PingReceiptsAndTyping) {
  greet_both();
  a.send({{"op", "ping"}, {"t", 5}});
  J pong = a.take_op("pong");
  EXPECT_EQ(pong["t"], 5);
  // The pong echoes t and adds the anchor's clock, here allowed within 5 s of the test's own.
  EXPECT_NEAR(pong["anchor"].get<double>(), static_cast<double>(now_ms()), 5000);

  b.send({{"op", "ack"}, {"cursor", 3}});
  EXPECT_EQ(a.take_op("receipts"),
            J({{"op", "receipts"}, {"delivered", {{b.person, 3}}}, {"read", J::array()}}));
  // A cursor lower than the one held changes nothing and sends nothing.
  b.send({{"op", "ack"}, {"cursor", 2}});  // lower: no change, nothing sent
  EXPECT_EQ(a.take_ops(), std::vector<std::string>{});
  b.send({{"op", "read"}, {"channel", "c1"}, {"upto", 2}});
  // Read positions are sent as [channel, person, upto] triples.
  EXPECT_EQ(a.take_op("receipts")["read"], J({{"c1", b.person, 2}}));
  b.send({{"op", "typing"}, {"channel", "c1"}});
  EXPECT_EQ(a.take_op("typing"), J({{"op", "typing"}, {"channel", "c1"}, {"person", b.person}}));
  EXPECT_EQ(b.take_ops(), std::vector<std::string>{}) << "nothing back to the sender";

  // A later greeting carries the positions held.
  TestDevice again(h, KeyPair::from_seed(a.key.seed()));
  again.hello();
  J r = again.take_op("receipts");
  EXPECT_EQ(r["delivered"], J({{b.person, 3}}));
  EXPECT_EQ(r["read"], J({{"c1", b.person, 2}}));
}

TEST_F(SessionTest, SignedRecordsVerifyWithPythonNacl) {
  const std::string space_key = h.space().key().public_hex();
  TestDevice c(h);
  J reply = h.command(dump(J{{"cmd", "enroll"}, {"key", c.key_hex()}, {"boxkey", c.boxkey()},
                             {"name", "Çelia \"C\"\n"}, {"role", "member"}}));
  ASSERT_TRUE(reply["ok"]);
  // The reply line as printed keeps the member order; read it back ordered.
  std::string line;
  {
    std::istringstream in(h.out.str());
    // The last enroll reply line is kept and parsed in order, because the signature covers the
    // directory as printed.
    for (std::string l; std::getline(in, l);)
      if (l.find("\"reply\":\"enroll\"") != std::string::npos) line = l;
  }
  const OJ printed = OJ::parse(line);
  EXPECT_TRUE(verify_with_python(space_key, "", printed["directory"]));
  // Three devices: the two from SetUp plus this one.
  EXPECT_EQ(printed["directory"]["body"]["devices"].size(), 3u);

  greet_both();
  h.command(R"({"cmd":"endpoints","public":["198.51.100.7:4433","anchor.example:443"],"version":7})");
  h.command(R"({"cmd":"avatars","items":[{"person":"p1","mime":"image/png","data":"iVBORw0KGgo","updated":5}]})");
  const OJ endpoints = OJ::parse(a.text_of("endpoints"));
  const OJ avatars = OJ::parse(a.text_of("avatars"));
  EXPECT_TRUE(verify_with_python(space_key, "vokra endpoints|", endpoints["endpoints"]));
  EXPECT_TRUE(verify_with_python(space_key, "vokra avatars|", avatars["avatars"]));
  // The same record fails under the other prefix, so the prefix is part of what was signed.
  EXPECT_FALSE(verify_with_python(space_key, "vokra avatars|", endpoints["endpoints"]));
  EXPECT_EQ(keys_in_order(endpoints["endpoints"]["body"]), (Keys{"space", "version", "public"}));
  EXPECT_EQ(keys_in_order(avatars["avatars"]["body"]["items"][0]),
            (Keys{"person", "mime", "data", "updated"}));
}


// Pairs `d` as a python3-spake2 joiner typing `typed`; returns the anchor's last answer and
// python's two MACs (joiner, host).
struct PairRun {
  J answer;
  std::string joiner_mac, host_mac;
};
// Only the digits of `typed` are used, so the hyphen drops out and the first two digits form the
// slot. If the start is not answered with pair_spake, the last message is returned and no MACs are
// set.
PairRun pair(Harness& h, TestDevice& d, const std::string& typed) {
  std::string digits;
  for (char ch : typed)
    if (ch >= '0' && ch <= '9') digits += ch;
  std::istringstream start(python(kJoiner, {"start", digits}));
  std::string spake, state;
  std::getline(start, spake);
  std::getline(start, state);
  d.send({{"op", "pair_start"}, {"slot", digits.substr(0, 2)}, {"spake", spake}});
  auto msgs = d.take();
  if (msgs.empty() || msgs.back()["op"] != "pair_spake") return {msgs.empty() ? J() : msgs.back()};
  // The context is the device's public key followed by the certificate key; the exported keying
  // material is what python needs to finish.
  Bytes context = *unhex(d.key_hex());
  const auto& cert = h.anchor->cert_key().public_key();
  context.insert(context.end(), cert.begin(), cert.end());
  const std::string x = hex(*d.conn->export_keying_material("vokra pair", context));
  std::istringstream fin(python(kJoiner, {"finish", state, msgs.back()["spake"], x}));
  PairRun run;
  std::getline(fin, run.joiner_mac);
  std::getline(fin, run.host_mac);
  // The padded person name is expected to come back trimmed in the directory.
  d.send({{"op", "pair_finish"}, {"mac", run.joiner_mac}, {"person_name", "  Dora "},
          {"device_name", "dora-pc"}, {"os", "linux"}, {"boxkey", d.boxkey()}});
  msgs = d.take();
  run.answer = msgs.empty() ? J() : msgs.front();
  return run;
}

std::string wrong_last_digit(std::string code) {
  // Changes the last digit, wrapping 9 to 0: "...7" becomes "...8" and "...9" becomes "...0".
  code.back() = code.back() == '9' ? '0' : static_cast<char>(code.back() + 1);
  return code;
}

class PairingTest : public SessionTest {
 protected:
  J invite(const std::string& extra = "") {
    // `extra` is spliced in as raw JSON before the closing brace, so it must start with a comma.
    J r = h.command(R"({"cmd":"invite","role":"member","name":"Dora")" + extra + "}");
    EXPECT_TRUE(r["ok"]) << dump(r);
    return r;
  }
};

TEST_F(PairingTest, PythonJoinerWithTheRightCodeJoins) {
  greet_both();
  J inv = invite();
  const std::string code = inv["code"];
  // Nine characters with '-' at index 4; the slot is the first two.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(inv["slot"], code.substr(0, 2));
  TestDevice joiner(h);
  joiner.hello();
  EXPECT_EQ(joiner.take_op("need_pair")["space_name"], "Acme");

  PairRun run = pair(h, joiner, code);
  ASSERT_EQ(run.answer["op"], "pair_ok") << dump(run.answer);
  // The anchor's MAC equals python's host MAC only if both sides derived the same key.
  EXPECT_EQ(run.answer["mac"], run.host_mac);
  EXPECT_EQ(run.answer["space"]["anchor_key"], h.anchor->anchor_key().public_hex());
  const J& dir = run.answer["directory"]["body"];
  const J& dev = dir["devices"].back();
  EXPECT_EQ(dev["key"], joiner.key_hex());
  EXPECT_EQ(dev["person"], run.answer["person"]);
  EXPECT_EQ(dev["name"], "dora-pc");
  EXPECT_EQ(dir["persons"].back()["name"], "Dora");
  EXPECT_EQ(dir["persons"].back()["color"], 2);
  EXPECT_TRUE(verify_with_python(h.space().key().public_hex(), "",
                                 OJ::parse(joiner.text_of("pair_ok"))["directory"]));
  // The others get the new directory; the invitation is used up.
  EXPECT_EQ(a.take_op("directory")["directory"]["body"]["devices"].size(), 3u);
  EXPECT_EQ(h.command(R"({"cmd":"state"})")["invites"].size(), 0u);
  // The joiner is known now.
  TestDevice back(h, KeyPair::from_seed(joiner.key.seed()));
  back.hello();
  EXPECT_EQ(back.take_ops().front(), "welcome");

  // Nothing secret reached the log: no code, no SPAKE2 message, no MAC.
  std::string log;
  for (auto& l : h.lines())
    if (!l.contains("reply")) log += dump(l) + "\n";
  EXPECT_EQ(log.find(code), std::string::npos);
  // The code without its hyphen must be absent too.
  EXPECT_EQ(log.find(code.substr(0, 4) + code.substr(5)), std::string::npos);
  EXPECT_EQ(log.find(run.joiner_mac), std::string::npos);
  EXPECT_EQ(log.find(run.host_mac), std::string::npos);
  // The redacted forms appear escaped because raw is a string inside the dumped line.
  EXPECT_NE(log.find("\\\"spake\\\":\\\"<33 bytes>\\\""), std::string::npos) << log;
  EXPECT_NE(log.find("\\\"mac\\\":\\\"<32 bytes>\\\""), std::string::npos);
}

TEST_F(PairingTest, WrongCodeCountsAttemptsAndTheFifthWithdraws) {
  greet_both();
  const std::string code = invite()["code"];
  for (int i = 1; i <= 5; ++i) {
    TestDevice joiner(h);
    PairRun run = pair(h, joiner, wrong_last_digit(code));
    EXPECT_EQ(run.answer, J({{"op", "pair_fail"}, {"reason", "bad_code"}})) << i;
    // After the first wrong code the invitation still exists with one attempt counted, and a
    // person of null marks an invitation for a new person.
    if (i == 1) {
      a.send({{"op", "invites_list"}});
      J items = a.take_op("invites")["items"];
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]["attempts"], 1);
      EXPECT_TRUE(items[0]["person"].is_null());
      EXPECT_EQ(keys_in_order(OJ::parse(a.text_of("invites"))["items"][0]),
                (Keys{"slot", "name", "role", "person", "expires", "attempts"}));
    }
  }
  // The fifth failure withdrew the invitation, so the right code now fails as well.
  EXPECT_EQ(h.command(R"({"cmd":"state"})")["invites"].size(), 0u);
  TestDevice late(h);
  EXPECT_EQ(pair(h, late, code).answer["reason"], "bad_code") << "withdrawn, even with the right code";
}

TEST_F(PairingTest, UnknownSlotOrBadSpakeFailsAtStart) {
  const std::string code = invite()["code"];
  std::string other = code;
  // Changing the first digit changes the slot, so the start fails without any SPAKE2 exchange.
  other[0] = other[0] == '9' ? '0' : static_cast<char>(other[0] + 1);
  TestDevice joiner(h);
  EXPECT_EQ(pair(h, joiner, other).answer, J({{"op", "pair_fail"}, {"reason", "bad_code"}}));
  Bytes b_msg(33, 7);
  b_msg[0] = 'B';
  joiner.send({{"op", "pair_start"}, {"slot", code.substr(0, 2)}, {"spake", b64(b_msg)}});
  EXPECT_EQ(joiner.take_op("pair_fail")["reason"], "spake");
  joiner.send({{"op", "pair_start"}, {"slot", code.substr(0, 2)}, {"spake", "QUJD"}});
  EXPECT_EQ(joiner.take_op("pair_fail")["reason"], "spake");
}

TEST_F(PairingTest, DeviceInvitesFollowRoles) {
  greet_both();
  // A member may not invite a new person; an invitation for the member's own person is allowed
  // below.
  b.send({{"op", "invite"}, {"name", "X"}, {"role", "member"}, {"person", nullptr}});
  EXPECT_EQ(b.take_op("error")["message"], "no_permitido");
  b.send({{"op", "invite"}, {"name", ""}, {"role", "member"}, {"person", b.person}, {"ttl_min", 10}});
  J code = b.take_op("invite_code");
  EXPECT_EQ(keys_in_order(OJ::parse(b.text_of("invite_code"))), (Keys{"op", "code", "expires"}));
  // A ttl of 10 minutes puts expires near now plus 600000 ms.
  EXPECT_NEAR(code["expires"].get<double>(), static_cast<double>(now_ms() + 600000), 5000);
  a.send({{"op", "invite"}, {"name", "Eva"}, {"role", "admin"}, {"person", nullptr}});
  const std::string eva = a.take_op("invite_code")["code"];
  a.send({{"op", "invites_list"}});
  J items = a.take_op("invites")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(items[0]["slot"], items[1]["slot"]);
  // Invitations are cancelled by slot, the first two characters of the code.
  a.send({{"op", "invite_cancel"}, {"slot", eva.substr(0, 2)}});
  a.send({{"op", "invites_list"}});
  EXPECT_EQ(a.take_op("invites")["items"].size(), 1u);

  // A further device of an existing person joins as that person.
  TestDevice second(h);
  PairRun run = pair(h, second, code["code"]);
  ASSERT_EQ(run.answer["op"], "pair_ok");
  // Pairing with an invitation made for an existing person adds the device to that person instead
  // of creating a new one.
  EXPECT_EQ(run.answer["person"], b.person);
}

TEST_F(PairingTest, InviteLinkCarriesAnchorAddressesAndCode) {
  J inv = invite(R"(,"ttl_min":10)");
  std::string link = inv["link"];
  ASSERT_EQ(link.rfind("vokra://join#", 0), 0u);
  std::string payload = link.substr(13);
  // The payload after the 13-character prefix is URL-safe base64; '-' and '_' are mapped back to
  // '+' and '/' before unb64.
  for (char& ch : payload) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  auto text = unb64(payload);
  ASSERT_TRUE(text);
  const std::string json(text->begin(), text->end());
  const OJ o = OJ::parse(json);
  EXPECT_EQ(keys_in_order(o), (Keys{"v", "n", "k", "a", "c", "e"}));
  EXPECT_EQ(o["n"], "Acme");
  EXPECT_EQ(o["k"], h.anchor->anchor_key().public_hex());
  // The address comes from the harness's bound endpoint.
  EXPECT_EQ(o["a"], OJ({"127.0.0.1:4433"}));
  EXPECT_EQ(o["c"], inv["code"]);
  EXPECT_EQ(o["e"], inv["expires"]);
}


// Each fault switch, turned on by the fault command, and what a device sees of it.
struct FaultCase {
  // A null value means the fault command is sent without one.
  const char* name;
  const char* value;
  std::function<void(Harness&, TestDevice&, TestDevice&)> check;
};

void greet(TestDevice& d) {
  d.hello();
  d.take();
}

std::string put_blob(TestDevice& d, const std::string& data) {
  // The blob id is the hex BLAKE3 hash of its data.
  const std::string id = hex(crypto::blake3(as_bytes(data)));
  auto r = d.blob({{"op", "put"}, {"id", id}, {"channel", "c1"}, {"size", data.size()}}, data);
  EXPECT_EQ(J::parse(r.first)["op"], "ok");
  return id;
}

const std::vector<FaultCase>& fault_cases() {
  // A single static table, so the test body and the name generator index the same list.
  static const std::vector<FaultCase> cases = {
      {"silent-after-hello", nullptr,
       [](Harness&, TestDevice& a, TestDevice&) {
         a.hello();
         EXPECT_TRUE(a.take().empty());
         // silent-after-hello answers nothing but keeps the control stream open; close-after-hello
         // below ends it.
         EXPECT_FALSE(a.control_ended());
       }},
      {"close-after-hello", nullptr,
       [](Harness&, TestDevice& a, TestDevice&) {
         a.hello();
         EXPECT_TRUE(a.take().empty());
         EXPECT_TRUE(a.control_ended());
       }},
      {"welcome-other-space", nullptr,
       [](Harness& h, TestDevice& a, TestDevice&) {
         a.hello();
         J w = a.take_op("welcome");
         EXPECT_EQ(w["space"]["id"], h.space().id());
         // The welcome keeps the real space id but presents a different space key.
         EXPECT_NE(w["space"]["space_key"], h.space().key().public_hex());
       }},
      {"need-pair-known", nullptr,
       [](Harness&, TestDevice& a, TestDevice&) {
         a.hello();
         EXPECT_EQ(a.take_ops(), std::vector<std::string>{"need_pair"});
       }},
      {"reject-events", nullptr,
       [](Harness&, TestDevice& a, TestDevice&) {
         greet(a);
         a.send({{"op", "push"}, {"events", {signed_event(a.key, a.person, 1)}}});
         EXPECT_EQ(a.take_op("push_ack")["results"][0]["error"], "rechazado por prueba");
       }},
      {"push-silent", nullptr,
       [](Harness&, TestDevice& a, TestDevice&) {
         greet(a);
         a.send({{"op", "push"}, {"events", {signed_event(a.key, a.person, 1)}}});
         EXPECT_TRUE(a.take().empty());
       }},
      {"blob-err", nullptr,
       [](Harness&, TestDevice& a, TestDevice&) {
         auto r = a.blob({{"op", "put"}, {"id", std::string(64, 'a')}, {"channel", "c"}, {"size", 1}}, "x");
         EXPECT_EQ(J::parse(r.first), J({{"op", "err"}, {"message", "prueba"}}));
         r = a.blob({{"op", "get"}, {"id", std::string(64, 'a')}});
         EXPECT_EQ(J::parse(r.first)["message"], "prueba");
       }},
      {"blob-silent", nullptr,
       [](Harness&, TestDevice& a, TestDevice&) {
         auto r = a.blob({{"op", "get"}, {"id", std::string(64, 'a')}});
         EXPECT_EQ(r.first, "");
         EXPECT_EQ(r.second, "");
       }},
      {"blob-extra-byte", nullptr,
       [](Harness& h, TestDevice& a, TestDevice&) {
         // Switched off for the put so the blob stores normally, then on for the get: the header
         // says 5 while 6 bytes arrive.
         h.command(R"({"cmd":"fault","name":"blob-extra-byte","on":false})");
         const std::string id = put_blob(a, "hello");
         h.command(R"({"cmd":"fault","name":"blob-extra-byte","on":true})");
         auto r = a.blob({{"op", "get"}, {"id", id}});
         EXPECT_EQ(J::parse(r.first)["size"], 5);
         EXPECT_EQ(r.second.size(), 6u);
       }},
      {"blob-corrupt", nullptr,
       [](Harness& h, TestDevice& a, TestDevice&) {
         h.command(R"({"cmd":"fault","name":"blob-corrupt","on":false})");
         const std::string id = put_blob(a, "hello");
         h.command(R"({"cmd":"fault","name":"blob-corrupt","on":true})");
         auto r = a.blob({{"op", "get"}, {"id", id}});
         // The first byte of the stored data is changed, so the hash no longer matches the id.
         EXPECT_EQ(r.second, "iello");
         EXPECT_NE(hex(crypto::blake3(as_bytes(r.second))), id);
       }},
      {"pong-skew", "5000",
       [](Harness&, TestDevice& a, TestDevice&) {
         const std::int64_t t = now_ms();
         a.send({{"op", "ping"}, {"t", t}});
         J p = a.take_op("pong");
         // With value 5000 the anchor's time is expected about 5000 ms ahead of t, within 200.
         EXPECT_NEAR(static_cast<double>(p["anchor"].get<std::int64_t>() - t), 5000, 200);
       }},
      {"invite-error", nullptr,
       [](Harness&, TestDevice& a, TestDevice&) {
         greet(a);
         a.send({{"op", "invite"}, {"name", "X"}, {"role", "member"}, {"person", nullptr}});
         EXPECT_EQ(a.take_op("error")["message"], "invitaciones cerradas");
       }},
      {"invite-silent", nullptr,
       [](Harness&, TestDevice& a, TestDevice&) {
         greet(a);
         a.send({{"op", "invite"}, {"name", "X"}, {"role", "member"}, {"person", nullptr}});
         EXPECT_TRUE(a.take().empty());
       }},
      {"rename-ai-error", "solo un admin puede",
       [](Harness& h, TestDevice& a, TestDevice& b) {
         greet(a);
         a.send({{"op", "rename_ai"}, {"person", b.person}, {"name", "Orion"}});
         EXPECT_EQ(a.take_op("rename_ai_result"),
                   J({{"op", "rename_ai_result"}, {"person", b.person}, {"error", "solo un admin puede"}}));
         EXPECT_EQ(h.space().person(b.person)->name, "Bruno");
       }},
      {"remove-person-silent", nullptr,
       [](Harness& h, TestDevice& a, TestDevice& b) {
         greet(a);
         a.send({{"op", "remove_person"}, {"person", b.person}});
         EXPECT_TRUE(a.take().empty());
         EXPECT_TRUE(h.space().person(b.person)->active);
       }},
      {"pair-bad-mac", nullptr,
       [](Harness& h, TestDevice&, TestDevice&) {
         const std::string code = h.command(R"({"cmd":"invite","role":"member"})")["code"];
         TestDevice joiner(h);
         PairRun run = pair(h, joiner, code);
         ASSERT_EQ(run.answer["op"], "pair_ok");
         // The anchor returns the joiner's MAC where the host's is expected.
         EXPECT_EQ(run.answer["mac"], run.joiner_mac);
         EXPECT_NE(run.answer["mac"], run.host_mac);
       }},
      {"pair-bad-directory", nullptr,
       [](Harness& h, TestDevice&, TestDevice&) {
         const std::string code = h.command(R"({"cmd":"invite","role":"member"})")["code"];
         TestDevice joiner(h);
         PairRun run = pair(h, joiner, code);
         ASSERT_EQ(run.answer["op"], "pair_ok");
         EXPECT_EQ(run.answer["mac"], run.host_mac);
         // The MAC is right, but the directory's signature no longer verifies.
         EXPECT_FALSE(verify_with_python(h.space().key().public_hex(), "",
                                         OJ::parse(joiner.text_of("pair_ok"))["directory"]));
       }},
      {"odd-json", nullptr,
       [](Harness& h, TestDevice& a, TestDevice&) {
         a.hello();
         const std::string text = a.text_of("welcome");
         const OJ w = OJ::parse(text);
         Keys keys = keys_in_order(w);
         // Under odd-json an extra "x" member leads the object, and members that normally come
         // first end up last.
         EXPECT_EQ(keys.front(), "x");
         EXPECT_EQ(keys.back(), "op");
         EXPECT_EQ(w["x"], OJ::parse(R"([1,{"y":null}])"));
         EXPECT_EQ(keys_in_order(w["space"]).back(), "id");
         // The signature covers the body exactly as sent, odd members and all.
         EXPECT_TRUE(verify_with_python(h.space().key().public_hex(), "", w["directory"]));
         EXPECT_EQ(keys_in_order(w["directory"]["body"]).back(), "space");
         // An event's body is left as it was signed.
         a.send({{"op", "push"}, {"events", {signed_event(a.key, a.person, 1, J{{"b", 1}, {"a", 2}})}}});
         TestDevice again(h, KeyPair::from_seed(a.key.seed()));
         again.hello();
         const OJ ev = OJ::parse(again.text_of("events"))["events"][0]["ev"];
         // The event's own members are reordered, but its body is kept as signed and gains no
         // extra member.
         EXPECT_EQ(keys_in_order(ev).back(), "v");
         EXPECT_EQ(keys_in_order(ev["body"]), (Keys{"a", "b"}));
         EXPECT_FALSE(ev["body"].contains("x"));
       }},
  };
  return cases;
}

class FaultTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultTest, ShowsItsEffect) {
  const FaultCase& c = fault_cases()[GetParam()];
  Harness h;
  TestDevice a(h), b(h);
  a.enroll("Ana", "admin");
  b.enroll("Bruno");
  J cmd = {{"cmd", "fault"}, {"name", c.name}, {"on", true}};
  // The value is attached only for cases that set one.
  if (c.value) cmd["value"] = c.value;
  ASSERT_TRUE(h.command(dump(cmd))["ok"]) << c.name;
  c.check(h, a, b);
}

INSTANTIATE_TEST_SUITE_P(Table, FaultTest, ::testing::Range<std::size_t>(0, fault_cases().size()),
                         [](const auto& info) {
                           // Hyphens become underscores, because test names must be identifiers.
                           std::string n = fault_cases()[info.param].name;
                           for (char& ch : n) ch = ch == '-' ? '_' : ch;
                           return n;
                         });

TEST(Faults, OtherKeyPresentsASecondCertificateKeyButKeepsTheConfiguredAnchorKey) {
  Options o;
  o.faults.emplace_back("other-key", std::nullopt);
  Harness h(o);
  EXPECT_NE(h.anchor->cert_key().public_hex(), h.anchor->anchor_key().public_hex());
  TestDevice a(h);
  a.enroll("Ana");
  a.hello();
  EXPECT_EQ(a.take_op("welcome")["space"]["anchor_key"], h.anchor->anchor_key().public_hex());
  // other-key can be set only through options, so the fault command refuses to switch it; unknown
  // names are refused too.
  EXPECT_FALSE(h.command(R"({"cmd":"fault","name":"other-key","on":false})")["ok"]);
  EXPECT_FALSE(h.command(R"({"cmd":"fault","name":"no-such-fault"})")["ok"]);
}

TEST_F(SessionTest, ClosesAreLoggedWithWhoEndedThem) {
  greet_both();
  a.conn->peer_close(0, "bye");
  h.settle();
  J close = h.events("close").back();
  // Connection ids follow creation order, so A's link is conn 1; a peer's close is logged as by
  // "peer".
  EXPECT_EQ(close, J({{"ev", "close"}, {"conn", 1}, {"by", "peer"}, {"code", 0}, {"reason", "bye"}}));
  EXPECT_EQ(b.take_op("presence")["online"], J({b.person}));

  // Dropping conn 2 with mode close ends B's link with reason "drop", logged as by "anchor".
  J r = h.command(R"({"cmd":"drop","conn":2,"mode":"close"})");
  EXPECT_TRUE(r["ok"]);
  EXPECT_EQ(b.conn->anchor_close()->reason, "drop");
  EXPECT_EQ(h.events("close").back()["by"], "anchor");

  TestDevice c(h, KeyPair::from_seed(b.key.seed()));
  greet(c);
  // After a vanish the anchor answers nothing, and only the device's idle timeout ends the link,
  // logged as by "idle".
  h.command(R"({"cmd":"drop","conn":"all","mode":"vanish"})");
  EXPECT_TRUE(c.conn->vanished());
  c.send({{"op", "ping"}, {"t", 1}});
  EXPECT_TRUE(c.take().empty());
  c.conn->idle_timeout();
  h.settle();
  EXPECT_EQ(h.events("close").back()["by"], "idle");
}

TEST_F(SessionTest, BadFramesAreLoggedAndTooBigOnesClose) {
  greet_both();
  // A frame that is not JSON is logged and skipped; the ping below shows the stream still works.
  a.send_text("{not json");
  EXPECT_EQ(h.events("bad_frame").back()["error"], "marco no válido");
  a.send({{"op", "ping"}, {"t", 1}});
  EXPECT_EQ(a.take_op("pong")["t"], 1) << "the stream goes on after a bad frame";
  const std::string too_big("\x00\x80\x00\x01", 4);  // 8388609
  // The raw header bytes go straight onto the control stream with no body after them; this alone
  // must make the anchor log the frame and close the link.
  asio::co_spawn(h.ioc, [s = a.control, too_big]() -> asio::awaitable<void> {
    (void)co_await s->write_all(as_bytes(std::string_view(too_big.data(), 4)));
  }, asio::detached);
  h.settle();
  EXPECT_EQ(h.events("bad_frame").back()["error"], "frame too big");
  EXPECT_EQ(a.conn->anchor_close()->reason, "frame too big");
}

class BlobTest : public SessionTest {};

TEST_F(BlobTest, RefusalsNameTheirReasonAndTouchNothing) {
  const std::string data = "hello";
  const std::string id = hex(crypto::blake3(as_bytes(data)));
  struct Case {
    J req;
    std::string bytes;
    const char* message;
  };
  // Wrong content for the id, a path-like id, an upper-case id, a size one short or one long, a
  // size one over kMaxBlob, a get of a missing blob and a get with a path-like id: each must be
  // refused with its own message.
  const std::vector<Case> cases = {
      {{{"op", "put"}, {"id", std::string(64, 'a')}, {"channel", "c"}, {"size", 5}}, data, "blob dañado"},
      {{{"op", "put"}, {"id", "../x"}, {"channel", "c"}, {"size", 1}}, "x", "id no válido"},
      {{{"op", "put"}, {"id", std::string(64, 'A')}, {"channel", "c"}, {"size", 1}}, "x", "id no válido"},
      {{{"op", "put"}, {"id", id}, {"channel", "c"}, {"size", 4}}, data, "tamaño distinto"},
      {{{"op", "put"}, {"id", id}, {"channel", "c"}, {"size", 6}}, data, "tamaño distinto"},
      {{{"op", "put"}, {"id", id}, {"channel", "c"}, {"size", 1073741825}}, data, "demasiado grande"},
      {{{"op", "get"}, {"id", id}}, "", "no existe"},
      {{{"op", "get"}, {"id", "../../anchor.key"}}, "", "id no válido"},
  };
  for (const auto& c : cases) {
    auto r = a.blob(c.req, c.bytes);
    EXPECT_EQ(J::parse(r.first), J({{"op", "err"}, {"message", c.message}})) << dump(c.req);
  }
  // None of the refusals stored anything.
  EXPECT_EQ(h.command(R"({"cmd":"state"})")["counts"]["blobs"], 0);
  auto r = a.blob({{"op", "put"}, {"id", id}, {"channel", "c"}, {"size", 5}}, data);
  // The correct put then succeeds, and the other device can fetch the same bytes.
  EXPECT_EQ(J::parse(r.first), J({{"op", "ok"}, {"size", 5}}));
  r = b.blob({{"op", "get"}, {"id", id}});
  EXPECT_EQ(J::parse(r.first), J({{"op", "ok"}, {"size", 5}}));
  EXPECT_EQ(r.second, data);
  EXPECT_EQ(h.events("blob").back()["result"], "ok");
}

}  // namespace
}  // namespace test_anchor::testing
