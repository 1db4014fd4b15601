// Admission over real QUIC on loopback: the denial table, greetings that get no answer, and
// what the welcome carries.
#include <gtest/gtest.h>

#include "call/node/ops.h"
#include "call/node/tasks.h"
#include "call/node/testing/fixture.h"

namespace call::node::testing {
namespace {

// Fixture for the non-parameterised admission cases; it adds nothing to NodeFixture.
class AdmissionTest : public NodeFixture {};

// Each value changes one thing about the run: ended sets core().ended after the dial is accepted,
// self dials with the node's own identity, full caps max_peers at 1 and lists one peer first,
// refuse installs a check that fails every device, and empty_token clears the configured call
// token.
enum class Setup { none, ended, self, full, refuse, empty_token };

// One table row: name becomes the test-name suffix, and reason is expected in the denied frame, in
// the Rejected event and in the log line.
struct DenialCase {
  const char* name;
  Setup setup;
  // The first frame; "" finishes the stream without one. TOKEN, NOPAD and LAST stand for the
  // right token, it without its "=", and it with its last byte changed.
  std::string frame;
  std::string reason;
};

class DenialTest : public NodeFixture, public ::testing::WithParamInterface<DenialCase> {
 protected:
  // Replaces every occurrence of each placeholder, restarting the search at the front after each
  // replacement. For example, "token":"LAST" becomes the standard base64 of the right token with
  // its final byte flipped, so it has the right length but is still wrong.
  std::string fill(std::string f) {
    base::Bytes last = token;
    // XOR with 0xff changes every bit of the byte, so the result can never equal the right token.
    last.back() ^= 0xff;
    const std::pair<std::string, std::string> subs[] = {
        {"NOPAD", std::string(base::strip_trailing_eq(token_b64))},
        {"LAST", base::base64_encode(last, base::Base64::standard)},
        {"TOKEN", token_b64}};
    for (const auto& [from, to] : subs) {
      for (auto at = f.find(from); at != std::string::npos; at = f.find(from)) f.replace(at, from.size(), to);
    }
    return f;
  }
};

// Every row expects the same sequence: a denied frame with the row's reason, an application close
// with code 1 and reason "denied" after the pause, a Rejected event, and an info log line.
TEST_P(DenialTest, AnswersDeniedThenClosesWithCodeOne) {
  const DenialCase c = GetParam();
  NodeConfig cfg = config();
  // The default check admits every device, so only the row's setup causes the denial.
  AdmissionCheck check = anyone;
  if (c.setup == Setup::full) cfg.max_peers = 1;
  if (c.setup == Setup::empty_token) cfg.token.clear();
  if (c.setup == Setup::refuse) {
    check = [](const std::string&) -> base::Result<std::string> {
      return base::fail(base::Error("not_member"));
    };
  }
  start_node(std::move(cfg), check);
  run([&]() -> asio::awaitable<void> {
    std::optional<RawPeer> listed;
    // The first peer must be listed and its Joined event taken before the second dial, so that the
    // mesh of one is already full.
    if (c.setup == Setup::full) {
      listed = co_await join();
      {
        const auto got1 = co_await next<Joined>();
        EXPECT_TRUE(got1);
      }
    }
    RawOptions o;
    // Dialling with the node's own identity makes the incoming device equal to the node's device.
    if (c.setup == Setup::self) o.identity = id;
    auto p = co_await dial(o);
    // A failed dial ends the case without the remaining checks.
    if (!p) co_return;
    // Set once the connection was accepted: an ended node refuses new ones.
    if (c.setup == Setup::ended) core().ended = true;
    // An empty frame means the stream is finished with nothing sent; the table expects bad_hello
    // for this.
    if (c.frame.empty()) {
      co_await p->finish();
    } else {
      const std::string frame = fill(c.frame);
      co_await p->write_frame(frame);
    }
    const auto denied = co_await p->read_frame();
    // The clock starts after the denied frame is read, so `after` measures only the pause before
    // the close.
    const auto at = Clock::now();
    EXPECT_EQ(denied.value_or(""), R"({"op":"denied","reason":")" + c.reason + R"("})");
    const auto info = co_await p->closed();
    const auto after = std::chrono::duration_cast<Duration>(Clock::now() - at);
    EXPECT_TRUE(info);
    if (info) {
      EXPECT_EQ(info->kind, quic::CloseInfo::Kind::application);
      EXPECT_EQ(info->code, 1u);
      EXPECT_EQ(info->reason, "denied");
    }
    // The pause is 200 ms; the upper bound leaves room for a loaded machine under sanitizers.
    EXPECT_GE(after, 150ms);
    EXPECT_LE(after, 450ms);
    const auto rejected = co_await next<Rejected>();
    EXPECT_EQ(rejected, (Rejected{p->device(), c.reason}));
    // Device ids are 64 characters long; the log line below shows only the first 8, followed by an
    // ellipsis.
    EXPECT_EQ(p->device().size(), 64u);
    EXPECT_TRUE(log.has("info llamada: aparato " + p->device().substr(0, 8) + "… rechazado: " + c.reason));
    co_await p->shut();
    // Only the full case opened a listed peer.
    if (listed) co_await listed->shut();
  });
}

// The rows reveal the order of checks. A non-hello op or a finished stream gives bad_hello. A
// wrong call with a wrong token gives wrong_call, so the call is checked before the token. A wrong
// token on an ended node gives bad_token, so the token is checked before ended. Unpadded base64 is
// not accepted as the token.
INSTANTIATE_TEST_SUITE_P(Table, DenialTest, ::testing::Values(
    DenialCase{"ping", Setup::none, R"({"op":"ping","t":1})", "bad_hello"},
    DenialCase{"welcome", Setup::none, R"({"op":"welcome"})", "bad_hello"},
    DenialCase{"unknown", Setup::none, R"({"op":"zzz"})", "bad_hello"},
    DenialCase{"finished", Setup::none, "", "bad_hello"},
    DenialCase{"wrong_call_and_token", Setup::none,
               R"({"op":"hello","call":"otra","token":"LAST","proto":1})", "wrong_call"},
    DenialCase{"wrong_token_when_ended", Setup::ended,
               R"({"op":"hello","call":"llamada-1","token":"LAST","proto":1})", "bad_token"},
    DenialCase{"token_without_padding", Setup::none,
               R"({"op":"hello","call":"llamada-1","token":"NOPAD","proto":1})", "bad_token"},
    DenialCase{"token_last_byte", Setup::none,
               R"({"op":"hello","call":"llamada-1","token":"LAST","proto":1})", "bad_token"},
    DenialCase{"ended", Setup::ended,
               R"({"op":"hello","call":"llamada-1","token":"TOKEN","proto":1})", "ended"},
    DenialCase{"self", Setup::self,
               R"({"op":"hello","call":"llamada-1","token":"TOKEN","proto":1})", "self"},
    DenialCase{"full", Setup::full,
               R"({"op":"hello","call":"llamada-1","token":"TOKEN","proto":1})", "full"},
    DenialCase{"check", Setup::refuse,
               R"({"op":"hello","call":"llamada-1","token":"TOKEN","proto":1})", "not_member"},
    // An empty call token stands for one that did not decode: it admits nobody.
    DenialCase{"empty_call_token", Setup::empty_token,
               R"({"op":"hello","call":"llamada-1","token":"","proto":1})", "bad_token"},
    DenialCase{"empty_call_token_undecodable", Setup::empty_token,
               R"({"op":"hello","call":"llamada-1","token":"!!","proto":1})", "bad_token"}),
    [](const auto& info) { return std::string(info.param.name); });

// A first frame that makes the node drop the connection without sending any denied answer.
struct SilentCase {
  const char* name;
  std::string frame;
};
class UnansweredTest : public NodeFixture, public ::testing::WithParamInterface<SilentCase> {};

// Unlike a denial, these frames get no reply, no Rejected event and no "rechazado" log line; only
// a debug line for the failed entry.
TEST_P(UnansweredTest, GetsNoFrameAndTheConnectionEnds) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto p = co_await dial();
    if (!p) co_return;
    const std::string frame = GetParam().frame;
    co_await p->write_frame(frame);
    {
      const auto got2 = co_await p->read_frame();
      EXPECT_EQ(got2, std::nullopt);
    }
    {
      const auto got3 = co_await p->closed();
      EXPECT_TRUE(got3);
    }
    EXPECT_TRUE(log.has("debug llamada: entrada fallida: "));
    EXPECT_FALSE(log.has("rechazado"));
    // Collects the pending events; none are expected, because a dropped entry raises no Rejected.
    const auto events = co_await drain();
    EXPECT_TRUE(events.empty());
    co_await p->shut();
  });
}
// broken_json is cut off mid-object. hello_without_token lacks the field entirely, which is
// handled differently from an empty "" token, which gets bad_token.
INSTANTIATE_TEST_SUITE_P(Table, UnansweredTest, ::testing::Values(
    SilentCase{"broken_json", R"({"op":"hello",)"},
    SilentCase{"hello_without_token", R"({"op":"hello","call":"llamada-1","proto":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

// With max_peers at 1, a device that is already listed and dials again is still admitted: the full
// check counts only devices other than the one dialling.
TEST_F(AdmissionTest, FullCountsOtherDevicesOnlySoAListedOneDiallingAgainPasses) {
  NodeConfig cfg = config();
  cfg.max_peers = 1;
  start_node(std::move(cfg));
  run([&]() -> asio::awaitable<void> {
    auto first = co_await join();
    if (!first) co_return;
    {
      const auto got4 = co_await next<Joined>();
      EXPECT_TRUE(got4);
    }
    RawOptions again;
    // Reusing the first peer's identity makes the second connection come from the same device.
    again.identity = first->identity();
    auto second = co_await join(again);
    EXPECT_TRUE(second);
    co_await first->shut();
    if (second) co_await second->shut();
  });
}

TEST_F(AdmissionTest, WelcomeCarriesTheOwnStateAndTheOtherListedPeers) {
  // The check names each device "Nombre " plus its first two characters, so the expected roster
  // can be written out from the device ids.
  start_node(config(), [](const std::string& d) -> base::Result<std::string> {
    return "Nombre " + d.substr(0, 2);
  });
  run([&]() -> asio::awaitable<void> {
    std::string w1, w2, w3;
    const std::vector<std::string> a_addrs = {"10.1.1.1:1"}, b_addrs = {"10.2.2.2:2", "10.2.2.3:3"};
    // The first joiner announces one address; it receives the node's initial all-false state and
    // an empty roster.
    auto a = co_await join({}, &w1, a_addrs);
    EXPECT_EQ(w1, R"({"op":"welcome","state":{"mic":false,"cam":false,"screen":false},"roster":[]})");
    // Setting mic before b joins shows that each welcome carries the node's state at the moment it
    // is sent, not at start.
    set_state(*node->node, wire::PeerState{.mic = true});
    auto b = co_await join({}, &w2, b_addrs);
    EXPECT_NE(w2.find(R"("state":{"mic":true,"cam":false,"screen":false})"), std::string::npos) << w2;
    auto c = co_await join({}, &w3);
    if (!a || !b || !c) co_return;
    // The roster lists a then b in join order, each with its name from the check and its announced
    // addresses; ends_with also requires the roster to be the last field.
    const std::string want =
        R"("roster":[{"device":")" + a->device() + R"(","name":"Nombre )" + a->device().substr(0, 2) +
        R"(","addrs":["10.1.1.1:1"]},{"device":")" + b->device() + R"(","name":"Nombre )" +
        b->device().substr(0, 2) + R"(","addrs":["10.2.2.2:2","10.2.2.3:3"]}]})";
    EXPECT_TRUE(w3.ends_with(want)) << w3;
    // The welcome never names its recipient, nor the node itself.
    EXPECT_EQ(w3.find(c->device()), std::string::npos);
    EXPECT_EQ(w3.find(core().device), std::string::npos);
    co_await a->shut();
    co_await b->shut();
    co_await c->shut();
  });
}

}  // namespace
}  // namespace call::node::testing
