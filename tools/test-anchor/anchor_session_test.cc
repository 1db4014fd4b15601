// The anchor's session, pairing and blob streams, driven by devices over in-memory connections
// and checked against python3-nacl, python3-spake2 and b3sum.
#include <sodium.h>

#include "tools/test-anchor/test_support.h"

namespace test_anchor::testing {
namespace {

constexpr const char* kSignEvent = R"PY(
import json, subprocess, sys, tempfile
from nacl.signing import SigningKey
seed, channel, person, seq, ts, kind, body = sys.argv[1:8]
sk = SigningKey(bytes.fromhex(seed))
author = sk.verify_key.encode().hex()
b = json.loads(body)
s = lambda x: json.dumps(x, ensure_ascii=False)
canon = '{"v":1,"channel":%s,"author":%s,"person":%s,"seq":%d,"ts":%d,"kind":%s,"body":%s,"enc":null}' % (
    s(channel), s(author), s(person), int(seq), int(ts), s(kind),
    json.dumps(b, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
sig = sk.sign(canon.encode()).signature.hex()
# Members in another order than the event form's: the anchor must not care.
ev = {"sig": sig, "body": b, "kind": kind, "ts": int(ts), "seq": int(seq), "person": person,
      "author": author, "channel": channel, "v": 1}
with tempfile.NamedTemporaryFile(delete=False) as f:
    f.write(canon.encode() + sig.encode())
digest = subprocess.run(["b3sum", "--no-names", f.name], capture_output=True, text=True).stdout
print(json.dumps(ev, ensure_ascii=False))
print(digest.strip()[:32])
)PY";

constexpr const char* kVerifySigned = R"PY(
import json, sys
from nacl.signing import VerifyKey
key, prefix, path = sys.argv[1:4]
rec = json.load(open(path, encoding="utf-8"))
text = json.dumps(rec["body"], separators=(",", ":"), ensure_ascii=False)
VerifyKey(bytes.fromhex(key)).verify((prefix + text).encode(), bytes.fromhex(rec["sig"]))
print("ok")
)PY";

// A python3-spake2 joiner in two steps: "start" prints its message and its state; "finish"
// takes them back with the anchor's message and X, and prints both confirmation MACs.
constexpr const char* kJoiner = R"PY(
import base64, hashlib, hmac, sys
from spake2 import SPAKE2_A
b64 = lambda b: base64.b64encode(b).decode().rstrip("=")
if sys.argv[1] == "start":
    a = SPAKE2_A(sys.argv[2].encode(), idA=b"zelmar-pair-joiner", idB=b"zelmar-pair-host")
    msg = a.start()
    print(b64(msg))
    print(a.serialize().hex())
else:
    a = SPAKE2_A.from_serialized(bytes.fromhex(sys.argv[2]))
    peer = base64.b64decode(sys.argv[3] + "=" * (-len(sys.argv[3]) % 4))
    k = a.finish(peer)
    x = bytes.fromhex(sys.argv[4])
    print(b64(hmac.new(k, b"zelmar pair confirm joiner" + x, hashlib.sha256).digest()))
    print(b64(hmac.new(k, b"zelmar pair confirm host" + x, hashlib.sha256).digest()))
)PY";

using Keys = std::vector<std::string>;

Keys keys_in_order(const OJ& o) {
  Keys v;
  for (auto it = o.begin(); it != o.end(); ++it) v.push_back(it.key());
  return v;
}

// Signs an event with the python script; returns (event JSON, expected id).
std::pair<J, std::string> python_event(const KeyPair& k, const std::string& person,
                                       std::uint64_t seq, const std::string& body) {
  std::istringstream out(python(kSignEvent, {hex(k.seed()), "c1", person, std::to_string(seq),
                                             "1700000000000", "channel.update", body}));
  std::string ev, id;
  std::getline(out, ev);
  std::getline(out, id);
  return {J::parse(ev), id};
}

bool verify_with_python(const std::string& key, const std::string& prefix, const OJ& rec) {
  const auto path = std::filesystem::temp_directory_path() / ("rec-" + random_hex(6) + ".json");
  std::ofstream(path) << dump(rec);
  const std::string out = python(kVerifySigned, {key, prefix, path.string()});
  std::filesystem::remove(path);
  return trim_nl(out) == "ok";
}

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
  h.command(dump(J{{"cmd", "revoke"}, {"key", b.key_hex()}}));
  b.hello();
  EXPECT_EQ(b.take_ops(), std::vector<std::string>{"need_pair"});
}

TEST_F(SessionTest, PythonSignedEventIsStoredDeliveredAndIdempotent) {
  greet_both();
  auto [ev, id] = python_event(a.key, a.person, 1, R"({"b":[1,{"d":null,"c":"é"}],"a":"x\u0001/"})");
  a.send({{"op", "push"}, {"events", {ev}}});
  J ack = a.take_op("push_ack");
  ASSERT_EQ(ack["results"].size(), 1u);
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

  a.send({{"op", "push"}, {"events", {ev}}});
  EXPECT_EQ(a.take_op("push_ack")["results"][0], J({{"id", id}, {"n", 1}}));
  EXPECT_EQ(b.take_ops(), std::vector<std::string>{});

  // A new connection of A learns its last seq and gets the history above its cursor.
  TestDevice again(h, KeyPair::from_seed(a.key.seed()));
  again.hello(0);
  auto msgs = again.take();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["last_seq"], 1);
  EXPECT_EQ(msgs[0]["head"], 1);
  EXPECT_EQ(msgs[1]["op"], "events");
  EXPECT_EQ(msgs[2], J({{"op", "caught_up"}, {"head", 1}}));
  TestDevice later(h, KeyPair::from_seed(b.key.seed()));
  later.hello(1);
  EXPECT_EQ(later.take_ops(), (std::vector<std::string>{"welcome", "caught_up", "receipts", "presence"}));
}

}  // namespace
}  // namespace test_anchor::testing
