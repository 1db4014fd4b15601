// Joining a call on loopback in one process: 200 joins of a fresh node at a door, from
// node::join to Joined on both sides, against a bare transport::connect from a fresh endpoint
// plus one control frame there and back (p50 and p99 of each); then the same through a
// test-relay child with relaying forced (100 joins at most), against a meeting at the relay,
// a bare connect over its channel and one frame round trip. Recorded beside them: a three-node mesh, from the
// second join to the last Joined. VOKRA_BENCH_JOINS changes the count. A plain program.
// Not measured here: the time from the end of an outage to Joined again, which needs the
// packet filter of a namespace (tools/call-peer's outage test waits for it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/figures.h"
#include "bench/runner.h"
#include "call/node/dial.h"
#include "call/node/ops.h"
#include "call/node/testing/raw_peer.h"
#include "call/node/wait.h"
#include "net/internet/relays.h"
#include "net/internet/testing/test_relay.h"
#include "net/mux/mux.h"
#include "net/transport/transport.h"
#include "screen/settings/internet_config.h"

namespace {

namespace asio = boost::asio;
namespace node = call::node;
using namespace std::chrono_literals;
using call::node::testing::RawDoor;
using call::node::testing::new_identity;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> samples;
  double p50() const { return bench::percentile(samples, 0.5); }
  double p99() const { return bench::percentile(samples, 0.99); }
};

base::Result<std::string> anyone(const std::string&) { return std::string("Ana"); }

node::NodeConfig config(const std::vector<internet::RelayServer>& relays) {
  base::Bytes token(32, 7);
  auto c = node::default_config("bench", token);
  c.bind = {asio::ip::make_address("127.0.0.1"), 0};
  c.announce = std::vector<std::string>{"127.0.0.1:0"};
  c.relays = relays;
  c.force_relay = !relays.empty();
  return c;
}

// The next Joined of `events` naming `device`, skipping everything else.
asio::awaitable<bool> joined(node::NodeEvents& events, const std::string& device) {
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    auto e = co_await node::within(10s, events.receive());
    if (!e || !*e) co_return false;
    if (const auto* j = std::get_if<node::Joined>(&**e); j && j->device == device) co_return true;
  }
  co_return false;
}

// The door's table empty again, so the next joiner meets the same door.
asio::awaitable<void> emptied(const node::CallNode& door) {
  for (int i = 0; i < 500 && !node::peer_stats(door).empty(); ++i) co_await node::sleep_for(2ms);
}

// Fresh joiners at one door; every joiner's identity may reach it through the relays.
asio::awaitable<Figures> joins(int n, std::vector<internet::RelayServer> relays) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<identity::Identity> ids;
  for (int i = 0; i < n; ++i) ids.push_back(new_identity());
  auto door = node::start(ex, new_identity(), config(relays), anyone);
  if (!door) co_return Figures{};
  if (!relays.empty()) {
    std::vector<std::string> allowed;
    for (const auto& id : ids) allowed.push_back(base::hex_encode(id.public_key));
    node::register_relay(*door->node, [allowed] { return allowed; });
    for (int i = 0; i < 500; ++i) {
      const auto s = node::relay_status(*door->node);
      if (!s.empty() && s[0].state == "online") break;
      co_await node::sleep_for(10ms);
    }
  }
  const auto at = screen::parse_addrs(door->node->addrs());
  Figures f;
  for (const auto& id : ids) {
    auto joiner = node::start(ex, id, config(relays), anyone);
    if (!joiner) continue;
    const auto t0 = Clock::now();
    auto r = co_await node::join(*joiner->node, door->node->core()->device, at);
    const bool both = r && co_await joined(joiner->events, door->node->core()->device) &&
                      co_await joined(door->events, joiner->node->core()->device);
    if (both) f.samples.push_back(ms(Clock::now() - t0));
    joiner->node.reset();
    co_await emptied(*door->node);
  }
  co_return f;
}

// The bare counterpart: a fresh client endpoint's connect and one frame there and back.
asio::awaitable<Figures> bare_connects(int n) {
  auto ex = co_await asio::this_coro::executor;
  auto door = RawDoor::open(ex);
  if (!door) co_return Figures{};
  std::vector<identity::Identity> ids;
  for (int i = 0; i < n; ++i) ids.push_back(new_identity());
  Figures f;
  for (int i = 0; i < n; ++i) {
    using namespace asio::experimental::awaitable_operators;
    auto answer = [&]() -> asio::awaitable<void> {
      auto p = co_await door->accept();
      if (!p) co_return;
      if (auto frame = co_await p->read_frame()) co_await p->write_frame(*frame);
      (void)co_await p->closed(2s);
    };
    auto ask = [&]() -> asio::awaitable<void> {
      // As the joiner's endpoint is made before its join, so is this one.
      auto endpoint = transport::client_endpoint(ex, ids[static_cast<std::size_t>(i)],
                                                 {asio::ip::make_address("127.0.0.1"), 0}, node::kAlpn, {}, {30s});
      if (!endpoint) co_return;
      const auto t0 = Clock::now();
      auto c = co_await transport::connect(**endpoint, door->addr());
      if (!c) co_return;
      auto s = co_await c->connection->open_bi();
      if (!s) co_return;
      const std::uint8_t frame[8] = {0, 0, 0, 4, 'p', 'i', 'n', 'g'};
      if (!co_await s->send.write(frame)) co_return;
      std::uint8_t back[8];
      if (auto got = co_await s->recv.read_exact(back); got && *got == sizeof back) {
        f.samples.push_back(ms(Clock::now() - t0));
      }
      c->connection->close(0, "");
      (*endpoint)->close(0, "");
    };
    co_await (answer() && ask());
  }
  door->close();
  co_return f;
}

// The bare relayed counterpart: a meeting at the relay, a connect over its channel and one
// frame there and back, from fresh sockets each time.
asio::awaitable<Figures> bare_relayed(int n, const internet::testing::TestRelay& relay) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  const auto host_id = new_identity(), viewer_id = new_identity();
  Figures f;
  for (int i = 0; i < n; ++i) {
    auto host_mux = mux::Mux::bind(ex, loopback);
    auto viewer_mux = mux::Mux::bind(ex, loopback);
    if (!host_mux || !viewer_mux) co_return f;
    auto scfg = transport::server_config(host_id, node::kAlpn, {}, {10s}, {32, 65536, 65536});
    auto server = transport::make_endpoint(*host_mux, std::move(*scfg));
    auto client = transport::make_endpoint(*viewer_mux, std::nullopt);
    if (!server || !client) co_return f;
    (*client)->set_default_client_config(*transport::client_config(viewer_id, node::kAlpn, {}, {10s}));
    const auto t0 = Clock::now();
    auto met = co_await internet::testing::meet(relay, host_id, *host_mux, viewer_id, *viewer_mux);
    if (!met) continue;
    auto answer = [&]() -> asio::awaitable<void> {
      auto in = co_await (*server)->accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (!c) co_return;
      auto s = co_await (*c)->accept_bi();
      if (!s) co_return;
      std::uint8_t buf[64];
      if (auto got = co_await s->recv.read_some(buf); got && *got > 0) {
        (void)co_await s->send.write(std::span<const std::uint8_t>(buf, *got));
      }
      (void)co_await node::within(2s, (*c)->closed());
    };
    auto ask = [&]() -> asio::awaitable<void> {
      auto c = co_await transport::connect(**client, met->viewer.peer);
      if (!c) co_return;
      auto s = co_await c->connection->open_bi();
      if (!s) co_return;
      const std::uint8_t frame[8] = {0, 0, 0, 4, 'p', 'i', 'n', 'g'};
      if (!co_await s->send.write(frame)) co_return;
      std::uint8_t back[8];
      if (auto got = co_await s->recv.read_exact(back); got && *got == sizeof back) {
        f.samples.push_back(ms(Clock::now() - t0));
      }
      c->connection->close(0, "");
    };
    co_await (answer() && ask());
    (*server)->close(0, "");
    (*client)->close(0, "");
  }
  co_return f;
}

// The mesh of three: B joined at A, then C's join to its last Joined on A, B and C.
asio::awaitable<Figures> meshes(int n) {
  auto ex = co_await asio::this_coro::executor;
  Figures f;
  for (int i = 0; i < n; ++i) {
    auto a = node::start(ex, new_identity(), config({}), anyone);
    auto b = node::start(ex, new_identity(), config({}), anyone);
    auto c = node::start(ex, new_identity(), config({}), anyone);
    if (!a || !b || !c) co_return f;
    const auto at = screen::parse_addrs(a->node->addrs());
    const auto& ad = a->node->core()->device;
    if (!co_await node::join(*b->node, ad, at)) continue;
    const auto t0 = Clock::now();
    if (!co_await node::join(*c->node, ad, at)) continue;
    const auto& cd = c->node->core()->device;
    const bool all = co_await joined(a->events, cd) && co_await joined(b->events, cd) &&
                     co_await joined(c->events, b->node->core()->device);
    if (all) f.samples.push_back(ms(Clock::now() - t0));
  }
  co_return f;
}

template <class F>
auto run(bench::Runner& r, F f) {
  return asio::co_spawn(r.io, f(), asio::use_future).get();
}

void line(const char* what, const Figures& ours, const Figures& bare) {
  const double r50 = bare.p50() > 0 ? ours.p50() / bare.p50() : 0, r99 = bare.p99() > 0 ? ours.p99() / bare.p99() : 0;
  std::printf("  %s: join p50 %.2f ms p99 %.2f ms (%zu); bare p50 %.2f ms p99 %.2f ms (%zu); ratio p50 %.2f p99 %.2f "
              "(limit 2.00: %s)\n",
              what, ours.p50(), ours.p99(), ours.samples.size(), bare.p50(), bare.p99(), bare.samples.size(), r50, r99,
              r50 <= 2.0 && r99 <= 2.0 ? "within" : "over");
}

}  // namespace

int main() {
  const char* count = std::getenv("VOKRA_BENCH_JOINS");
  const int n = count ? std::max(1, std::atoi(count)) : 200;
  ::setenv("VOKRA_DATA", "/nonexistent", 1);  // test mode: no built-in server is ever contacted
  bench::Runner r;
  std::printf("call_join_bench (%d joins)\n", n);
  const Figures direct = run(r, [&] { return joins(n, {}); });
  const Figures bare = run(r, [&] { return bare_connects(n); });
  line("direct", direct, bare);
  const Figures mesh = run(r, [] { return meshes(20); });
  std::printf("  mesh of three, second join to last Joined: p50 %.2f ms p99 %.2f ms (%zu)\n", mesh.p50(), mesh.p99(),
              mesh.samples.size());

  auto relay = internet::testing::TestRelay::start(std::string(VOKRA_TEST_RELAY));
  if (!relay) {
    std::printf("  relayed: test-relay did not start: %s\n", relay.error().display().c_str());
    return 0;
  }
  const auto relays = internet::parse_relays((*relay)->setting());
  const int m = std::min(n, 100);
  const Figures relayed = run(r, [&] { return joins(m, relays); });
  const Figures bare_relay = run(r, [&] { return bare_relayed(m, **relay); });
  line("relayed (forced)", relayed, bare_relay);
  return 0;
}
