// Registration at real test-relay processes, with test-stun servers for the candidates and
// short timings, inside a network namespace of the test's own (a punch sink needs an address
// that is not loopback: 198.18.0.8 on lo).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/encoding.h"
#include "net/internet/testing/test_relay.h"
#include "net/internet/testing/test_stun.h"
#include "screen/relay/registration.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;
using internet::testing::TestRelay;
using internet::testing::TestStun;
using screen::relay::status;

class RegistrationTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite and adds the sink address to lo; its result and its error output
  // are dropped, so a failing command (for example, the address is already there) does not stop
  // the suite.
  static void SetUpTestSuite() { (void)std::system("ip addr add 198.18.0.8/32 dev lo 2>/dev/null"); }
  // The test's registration is gone by now: its aborted tasks end, then the endpoint.
  void TearDown() override {
    // The registration is a local of the test body and is already destroyed here. Wrapping the
    // wind-down in EXPECT_TRUE fails the test if the listener's shut does not end within run's
    // limit.
    EXPECT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
      co_await screen::relay::sleep_for(100ms);
      co_await listener_.shut();
    }));
  }

  // Starts a test-relay process with the given extra arguments. On failure it records a non-fatal
  // failure with the error's text and returns nullptr.
  std::unique_ptr<TestRelay> relay(std::vector<std::string> args = {}) {
    auto r = TestRelay::start({{}, std::move(args), true});
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : nullptr;
  }
  // Starts a reflecting STUN server. A port of 0 in `listen` lets it take any free port, which
  // addr() then reports.
  std::unique_ptr<TestStun> stun(const std::string& listen) {
    auto s = TestStun::start(listen, "reflect");
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }
  // Takes the first entry that parse_relays yields from each relay's setting string; at() throws
  // when the setting parses to nothing. The STUN list and the force flag are passed through as
  // given.
  screen::InternetConfig settings(const std::vector<const TestRelay*>& relays, std::vector<std::string> stun = {},
                                  bool force = false) {
    screen::InternetConfig c{{}, std::move(stun), force};
    for (const auto* r : relays) c.relays.push_back(internet::parse_relays(r->setting(), std::nullopt).at(0));
    return c;
  }
  std::string incoming(const identity::Identity& who, const std::string& srflx, std::uint64_t chan) {
    return R"(send 1 {"t":"incoming","viewer":")" + base::hex_encode(who.public_key) +
           R"(","ip":"198.18.0.8","cands":{"local":[],"srflx":[)" + srflx + R"(],"nat":"cone"},"chan":)" +
           std::to_string(chan) + R"(,"nonce":4660})";
  }
  // Each call of the returned callable copies keys_ under mu_, so the registration's periodic
  // asking sees what set_keys stored in the meantime. The callable captures this and must not
  // outlive the fixture.
  screen::relay::AllowedDevices allowed() {
    return [this] {
      std::lock_guard lock(mu_);
      return keys_;
    };
  }
  void set_keys(std::vector<std::string> keys) {
    std::lock_guard lock(mu_);
    keys_ = std::move(keys);
  }

  // Declared before listener_, so the io_context is built before the Mux that binds on it and
  // destroyed after it.
  asio::io_context io_;
  identity::Identity id_ = new_identity();
  identity::Identity viewer_ = new_identity();
  Listener listener_ = Listener::make(io_, id_, "0.0.0.0:0");
  LogLines log_{"vokra_share::relay"};
  // The shortened waits the tests rely on. allow_period 200ms bounds the allow test's 450ms,
  // retry_first 300ms bounds the destroyed registration's wait, and incoming_punch 1s is what the
  // punch test outwaits. candidate_period 60s keeps gathering from repeating unless a test lowers
  // it before calling register_host.
  screen::relay::Timings quick_ = [] {
    screen::relay::Timings t;
    t.welcome = 2s;
    t.allow_period = 200ms;
    t.candidate_period = 60s;
    t.retry_first = 300ms;
    t.retry_max = 2s;
    t.incoming_punch = 1s;
    return t;
  }();
  // Guards keys_ between set_keys and the callable returned by allowed().
  std::mutex mu_;
  // Starts with only the viewer's key, so tests that never call set_keys permit exactly one
  // device.
  std::vector<std::string> keys_{base::hex_encode(viewer_.public_key)};
};

TEST_F(RegistrationTest, GoesOnlineAndSaysHelloAsAHost) {
  auto r = relay();
  auto s1 = stun("127.0.0.1:0"), s2 = stun("127.0.0.2:0");
  const auto port = std::to_string(listener_.mux->local_endpoint().port());
  auto reg = screen::relay::register_host(id_, listener_.mux, settings({r.get()}, {s1->addr(), s2->addr()}),
                                          allowed());
  // Read before io_ has run at all, so nothing is gathered yet and public, nat and error are all
  // empty.
  EXPECT_EQ(status(reg), (std::vector<screen::relay::RelayStatus>{{r->url(), "custom", "connecting", "", "", ""}}));
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return status(reg)[0].state == "online"; }));
  }));
  EXPECT_EQ(status(reg)[0], (screen::relay::RelayStatus{r->url(), "custom", "online", "127.0.0.1:" + port, "cone", ""}));
  const auto hellos = sent_frames(r->log(), "hello");
  ASSERT_EQ(hellos.size(), 1u);
  // The allow list in the hello carries key_digest of the viewer's key, not the hex key that
  // allowed() returns.
  EXPECT_EQ(hellos[0].text, R"({"t":"hello","role":"host","ver":2,"cands":{"local":[],"srflx":["127.0.0.1:)" + port +
                                R"("],"nat":"cone"},"allow":[")" +
                                internet::testing::key_digest(viewer_.public_key) + R"("],"app":"vokra/0.5.3"})");
  EXPECT_TRUE(log_.has("info pantalla: registrada en el relevo custom (NAT cone, 1 aparato(s) con permiso)"));
  EXPECT_EQ(screen::relay::status_json(status(reg)[0]),
            R"({"url":")" + r->url() + R"(","region":"custom","state":"online","public":"127.0.0.1:)" + port +
                R"(","nat":"cone","error":""})");
}

// The first announcement names a fresh identity and must open nothing. The second names the viewer
// and must open one route and punch towards the sink for the 1s of incoming_punch.
TEST_F(RegistrationTest, OpensARouteAndPunchesOnlyForPermittedDevices) {
  auto r = relay();
  // Non-blocking, so the draining loop after the run ends as soon as no datagram is left: receive
  // then sets ec and returns 0.
  udp::socket sink(io_, ep("198.18.0.8:9"));
  sink.non_blocking(true);
  auto reg = screen::relay::register_host(id_, listener_.mux, settings({r.get()}), allowed(), quick_);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return status(reg)[0].state == "online"; }));
    r->command(incoming(new_identity(), R"("198.18.0.8:9")", 5));
    EXPECT_TRUE(co_await eventually([&] { return log_.has("sin permiso"); }));
    EXPECT_TRUE(log_.has("warning pantalla: el relevo anunció un aparato sin permiso: se ignora"));
    // No route: the unpermitted announcement was only logged.
    EXPECT_EQ(listener_.mux->route_count(), 0u);
    // Two srflx candidates are announced, yet the logged line counts one direct candidate; only
    // datagrams arriving at the sink are counted below.
    r->command(incoming(viewer_, R"("198.18.0.8:9","127.0.0.1:9")", 6));
    EXPECT_TRUE(co_await eventually([&] { return listener_.mux->route_count() == 1; }));
    co_await screen::relay::sleep_for(1500ms);  // the punch runs its second out
  }));
  EXPECT_TRUE(log_.has("info pantalla: espectador por el relevo custom (NAT cone): 1 candidata(s) directas, "
                       "relevo → 240.0.0.1:443"));
  // Counts datagrams of exactly 9 bytes that were queued on the sink during the run.
  std::size_t punches = 0;
  std::uint8_t buf[64];
  boost::system::error_code ec;
  while (sink.receive(asio::buffer(buf), 0, ec) == 9 && !ec) ++punches;
  // 10 ± 2 punches in the 1s of incoming_punch works out at about one every 100ms.
  EXPECT_NEAR(static_cast<double>(punches), 10.0, 2.0);
  EXPECT_EQ(status(reg)[0].state, "online");
}

// STUN is configured but force_relay is set: the host comes online without asking it, and an
// announcement with a candidate still yields 0 direct candidates.
TEST_F(RegistrationTest, ForcedRelayGathersNothingAndPunchesNothing) {
  auto r = relay();
  auto s1 = stun("127.0.0.1:0");
  auto reg = screen::relay::register_host(id_, listener_.mux, settings({r.get()}, {s1->addr()}, true), allowed(),
                                          quick_);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return status(reg)[0].state == "online"; }));
    r->command(incoming(viewer_, R"("198.18.0.8:9")", 6));
    EXPECT_TRUE(co_await eventually([&] { return listener_.mux->route_count() == 1; }));
  }));
  // Online with no gathering leaves both the public address and the NAT empty.
  EXPECT_EQ(status(reg)[0].public_addr, "");
  EXPECT_EQ(status(reg)[0].nat, "");
  EXPECT_TRUE(log_.has("(NAT cone): 0 candidata(s) directas, relevo → 240.0.0.1:443"));
  EXPECT_TRUE(s1->requests().empty());
}

// The allow frame goes out only when the set of keys changes. Reordering or repeating keys is no
// change; a new key is sent within about one allow period.
TEST_F(RegistrationTest, SendsTheAllowListOnlyWhenItChanged) {
  auto r = relay();
  const std::string a = base::hex_encode(viewer_.public_key);
  const std::string b = base::hex_encode(new_identity().public_key);
  // Set before register_host, so the hello already carries a and b and no allow frame is owed for
  // them.
  set_keys({a, b});
  std::vector<SentFrame> allowed_sent;
  std::vector<std::string> want;
  auto reg = screen::relay::register_host(id_, listener_.mux, settings({r.get()}), allowed(), quick_);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return status(reg)[0].state == "online"; }));
    set_keys({b, a, a});
    // 700ms is three and a half allow periods of 200ms, enough for several rounds of asking.
    co_await screen::relay::sleep_for(700ms);
    EXPECT_TRUE(sent_frames(r->log(), "allow").empty());
    const std::string c = base::hex_encode(new_identity().public_key);
    set_keys({b, a, c});
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await eventually([&] { return !sent_frames(r->log(), "allow").empty(); }));
    // 450ms leaves room for one 200ms allow period, the relay's logging and the 10ms polling of
    // eventually.
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 450ms);
    allowed_sent = sent_frames(r->log(), "allow");
    want = screen::relay::allow_list({a, b, c});
  }));
  ASSERT_EQ(allowed_sent.size(), 1u);
  // The frame must match allow_list's own ordering of the key set.
  EXPECT_EQ(allowed_sent[0].text,
            R"({"t":"allow","allow":[")" + want[0] + R"(",")" + want[1] + R"(",")" + want[2] + R"("]})");
}

TEST_F(RegistrationTest, UpdatesCandidatesOnlyWhenTheyChanged) {
  auto r = relay();
  auto s1 = stun("127.0.0.1:0"), s2 = stun("127.0.0.2:0");
  // Lowered before register_host: 300ms rounds give at least 3 STUN requests to s1 within the
  // 1000ms wait.
  quick_.candidate_period = 300ms;
  const auto port = std::to_string(listener_.mux->local_endpoint().port());
  auto reg = screen::relay::register_host(id_, listener_.mux, settings({r.get()}, {s1->addr(), s2->addr()}),
                                          allowed(), quick_);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return status(reg)[0].state == "online"; }));
    co_await screen::relay::sleep_for(1000ms);
    EXPECT_GE(s1->requests().size(), 3u);  // gathered again, unchanged
    EXPECT_TRUE(sent_frames(r->log(), "update").empty());
    // With s2 gone, only one STUN answer arrives, which changes the NAT the candidates report.
    s2->stop();
    EXPECT_TRUE(co_await eventually([&] { return !sent_frames(r->log(), "update").empty(); }));
  }));
  const auto updates = sent_frames(r->log(), "update");
  ASSERT_EQ(updates.size(), 1u);
  // The update says "unknown", while the status below keeps the address and "cone" that it showed
  // before.
  EXPECT_EQ(updates[0].text, R"({"t":"update","cands":{"local":[],"srflx":["127.0.0.1:)" + port + R"("],"nat":"unknown"}})");
  EXPECT_EQ(status(reg)[0].public_addr, "127.0.0.1:" + port);
  EXPECT_EQ(status(reg)[0].nat, "cone");
}

TEST_F(RegistrationTest, TheSweeperDropsIdleRoutes) {
  auto r = relay();
  // With a 100ms sweep and 300ms idle, a route without traffic is gone after about 400ms, well
  // inside the 1500ms wait.
  quick_.sweep_period = 100ms;
  quick_.sweep_idle = 300ms;
  auto reg = screen::relay::register_host(id_, listener_.mux, settings({r.get()}), allowed(), quick_);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return status(reg)[0].state == "online"; }));
    // An empty srflx list: the announcement opens the route with no direct candidates to punch.
    r->command(incoming(viewer_, "", 8));
    EXPECT_TRUE(co_await eventually([&] { return listener_.mux->route_count() == 1; }));
    EXPECT_TRUE(co_await eventually([&] { return listener_.mux->route_count() == 0; }, 1500ms));
  }));
}

// The relay never welcomes. The first frame it sends is an incoming, and that ends the session
// with its own error text, unlike the text a welcome timeout gives in WelcomeLimitTest.
TEST_F(RegistrationTest, FirstAnswersOtherThanWelcomeFail) {
  auto r = relay({"--fault", "silent"});
  auto reg = screen::relay::register_host(id_, listener_.mux, settings({r.get()}), allowed(), quick_);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return !sent_frames(r->log(), "hello").empty(); }));
    r->command(incoming(viewer_, "", 1));
    EXPECT_TRUE(co_await eventually([&] { return status(reg)[0].state == "error"; }));
  }));
  EXPECT_EQ(status(reg)[0].error, "el relevo no contestó al registro");
}

// Session 1 gets no answer; session 2 is welcomed by hand and then closed by the relay. The
// retry after it waits the doubled delay: the delay is never reset by a registration.
TEST_F(RegistrationTest, AnEndedSessionRetriesAfterTheCurrentDelay) {
  auto r = relay({"--fault", "silent"});
  // Session 1 fails 300ms after its hello. Session 2 follows 400ms later, and the delay is then
  // 800ms for the retry after session 2 ends.
  quick_.welcome = 300ms;
  quick_.retry_first = 400ms;
  auto reg = screen::relay::register_host(id_, listener_.mux, settings({r.get()}), allowed(), quick_);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return sent_frames(r->log(), "hello").size() == 2; }));
    // Welcomes session 2 by hand, since the silent relay answers nothing by itself.
    r->command(R"(send 2 {"t":"welcome","ip":"127.0.0.1","max_kbps":0})");
    EXPECT_TRUE(co_await eventually([&] { return status(reg)[0].state == "online"; }));
    r->command("close 2");
    EXPECT_TRUE(co_await eventually([&] { return status(reg)[0].state == "error"; }));
    EXPECT_EQ(status(reg)[0].error, "la cita se cerró");
    EXPECT_TRUE(co_await eventually([&] { return sent_frames(r->log(), "hello").size() == 3; }));
  }));
  // The delay is logged in whole seconds, so 800ms shows as 0s.
  EXPECT_TRUE(log_.has(": la cita se cerró; reintento en 0s"));
  // The t_ms at which test-relay logged the end of session 2.
  std::uint64_t closed_at = 0;
  for (const auto& l : r->log()) {
    if (l.find(R"("ev":"closed","s":2)") != std::string::npos) closed_at = json::Value::from_str(l)->find("t_ms")->as_number().u64();
  }
  ASSERT_NE(closed_at, 0u);
  // The third hello comes the doubled delay after the close: 2 × 400ms = 800ms, ± 150ms.
  EXPECT_NEAR(static_cast<double>(sent_frames(r->log(), "hello")[2].t_ms - closed_at), 800.0, 150.0);
}

// Every relay refuses the hello. The status list must keep the configured order while each of them
// fails and retries on its own.
TEST_F(RegistrationTest, ThreeRelaysKeepTheirOrderWhileRetrying) {
  auto r1 = relay({"--fault", "hello-error=banned"}), r2 = relay({"--fault", "hello-error=full"});
  auto r3 = relay({"--fault", "hello-error=banned"});
  auto reg = screen::relay::register_host(id_, listener_.mux, settings({r1.get(), r2.get(), r3.get()}), allowed(),
                                          quick_);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    // Waiting for r3's second hello means r3 has been refused and has retried at least once.
    EXPECT_TRUE(co_await eventually([&] { return sent_frames(r3->log(), "hello").size() >= 2; }));
  }));
  const auto list = status(reg);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].url, r1->url());
  EXPECT_EQ(list[1].url, r2->url());
  EXPECT_EQ(list[2].url, r3->url());
  // The error text ends with the reason the relay gave in its refusal.
  EXPECT_EQ(list[1].error, "el relevo no nos deja registrarnos: full");
  for (const auto& s : list) EXPECT_EQ(s.state, "error");
}

TEST_F(RegistrationTest, ADestroyedRegistrationStopsInItsRetryWait) {
  auto r = relay({"--fault", "hello-error=banned"});
  std::optional<screen::relay::RelayRegistration> slot;
  // Held in an optional so that the test can destroy the registration mid-run.
  slot.emplace(screen::relay::register_host(id_, listener_.mux, settings({r.get()}), allowed(), quick_));
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return status(*slot)[0].state == "error"; }));
    // Destroyed during its 300ms retry wait; had it gone on, a second hello would arrive within
    // the 1000ms sleep.
    slot.reset();
    co_await screen::relay::sleep_for(1000ms);
  }));
  EXPECT_EQ(sent_frames(r->log(), "hello").size(), 1u);
  std::size_t retries = 0;
  // Counts the logged retry lines: only the first refusal may have produced one.
  for (const auto& l : log_.lines()) retries += l.find("reintento") != std::string::npos;
  EXPECT_EQ(retries, 1u);
}

}  // namespace
