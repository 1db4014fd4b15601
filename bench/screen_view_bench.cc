// The viewer's session against bare QUIC, on loopback in one process, with the real screen host
// sending 30 frames a second of 25 KB for 20 s (VOKRA_BENCH_SECONDS changes it) to two viewers
// at once: one through view::connect and its link, taking every LinkEvent::Packet, the other a
// bare accept_uni + read_to_end loop. Each viewer runs on a thread of its own, whose CPU time
// over the run is its figure. Then view::connect to the host's address, 100 times, against a
// bare transport::connect with the hello and the welcome (medians). The same packets a second
// and connect times through a test-relay child with relaying forced. A plain program.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/encoding.h"
#include "bench/figures.h"
#include "bench/runner.h"
#include "bench/screen_host.h"
#include "net/identity/generate.h"
#include "net/internet/relays.h"
#include "net/internet/testing/test_relay.h"
#include "net/transport/transport.h"
#include "screen/host/fanout.h"
#include "screen/host/host.h"
#include "screen/relay/candidates.h"
#include "screen/view/link.h"
#include "screen/wire/frame.h"
#include "screen/wire/packet.h"

namespace {

using namespace bench::screen_host;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

constexpr int kConnects = 100;

// The viewer through view::connect, on a thread of its own; its link lives on that thread, in
// the coroutine that takes its events until the connection is closed.
struct LinkViewer {
  bench::Runner r;
  identity::Identity id;
  std::shared_ptr<quic::Connection> conn;
  std::atomic<std::uint64_t> packets{0};
  std::atomic<bool> taking{false};

  explicit LinkViewer(identity::Identity i) : id(std::move(i)) {}
  ~LinkViewer() { release(); }

  screen::ViewRequest request(const Host& h, const screen::InternetConfig* relays) const {
    std::vector<udp::endpoint> addrs;
    if (!relays) addrs.push_back(h.addr());
    auto req = screen::relay_request(addrs, h.device(), "s1", h.token_text);
    req.app = "bench";
    if (relays) {
      req.internet = *relays;
      req.internet.force_relay = true;
    }
    return req;
  }
  // Connects and starts taking packets; false when connect failed.
  bool join(const Host& h, const screen::InternetConfig* relays) {
    auto req = request(h, relays);
    return asio::co_spawn(r.io, [this, req]() -> asio::awaitable<bool> {
      auto got = co_await screen::view::connect(co_await asio::this_coro::executor, id, req);
      if (!got) co_return false;
      conn = got->conn;
      taking = true;
      asio::co_spawn(r.io, take(std::move(*got)), asio::detached);
      co_return true;
    }, asio::use_future).get();
  }
  asio::awaitable<void> take(screen::view::ViewLink link) {
    while (auto ev = co_await link.recv()) {
      if (std::holds_alternative<screen::view::LinkEvent::Packet>(ev->what)) packets.fetch_add(1);
    }
    taking = false;
  }
  // One view::connect's wall time in ms, the link let go at once; negative when it failed.
  double time_connect(const Host& h, const screen::InternetConfig* relays) {
    auto req = request(h, relays);
    return asio::co_spawn(r.io, [this, req]() -> asio::awaitable<double> {
      const auto at = Clock::now();
      auto got = co_await screen::view::connect(co_await asio::this_coro::executor, id, req);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
      co_return got ? ms : -1;
    }, asio::use_future).get();
  }
  // Closes the connection: both readers stop, the link's events end and the link goes.
  void release() {
    asio::post(r.io, asio::use_future([this] {
      if (conn) conn->close(0, "");
      conn.reset();
    })).get();
    while (taking) std::this_thread::sleep_for(5ms);
  }
};

// The bare viewer: its own endpoint, connection and control stream, and a packet drain.
struct BareViewer {
  bench::Runner r;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> conn;
  std::optional<quic::BiStream> control;
  std::atomic<std::uint64_t> packets{0};

  ~BareViewer() {
    asio::post(r.io, asio::use_future([this] {
      control.reset();
      if (conn) conn->close(0, "");
      conn.reset();
      if (endpoint) endpoint->close(0, "");
    })).get();
    std::this_thread::sleep_for(100ms);
  }
  // Endpoint, connection, control stream, hello and welcome.
  asio::awaitable<bool> greet(udp::endpoint host, std::string hello) {
    auto ex = co_await asio::this_coro::executor;
    const udp::endpoint any{asio::ip::make_address("0.0.0.0"), 0};
    auto e = transport::client_endpoint(ex, new_identity(), any, screen::host::kAlpn, {1s}, {5s});
    if (!e) co_return false;
    endpoint = *e;
    auto c = co_await transport::connect(*endpoint, host);
    if (!c) co_return false;
    conn = c->connection;
    auto s = co_await conn->open_bi();
    if (!s) co_return false;
    control.emplace(std::move(*s));
    const auto f = screen::wire::frame_of(hello);
    if (!f || !co_await control->send.write(*f)) co_return false;
    std::uint8_t len[4];
    auto n = co_await control->recv.read_exact(len);
    if (!n || *n != 4) co_return false;
    std::vector<std::uint8_t> body(std::size_t{len[0]} << 24 | std::size_t{len[1]} << 16 | std::size_t{len[2]} << 8 | len[3]);
    auto b = co_await control->recv.read_exact(body);
    co_return b && *b == body.size();
  }
  asio::awaitable<void> drain(std::shared_ptr<quic::Connection> c) {
    for (;;) {
      auto s = co_await c->accept_uni();
      if (!s) co_return;
      auto bytes = co_await s->read_to_end(screen::wire::kMaxPacket);
      if (bytes) packets.fetch_add(1);
    }
  }
  bool join(const Host& h, const std::string& hello) {
    return asio::co_spawn(r.io, [this, &h, hello]() -> asio::awaitable<bool> {
      if (!co_await greet(h.addr(), hello)) co_return false;
      asio::co_spawn(r.io, drain(conn), asio::detached);
      co_return true;
    }, asio::use_future).get();
  }
  double time_connect(const Host& h, const std::string& hello) {
    return asio::co_spawn(r.io, [this, &h, hello]() -> asio::awaitable<double> {
      const auto at = Clock::now();
      const bool ok = co_await greet(h.addr(), hello);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
      control.reset();
      if (conn) conn->close(0, "");
      conn.reset();
      if (endpoint) endpoint->close(0, "");
      endpoint.reset();
      co_return ok ? ms : -1;
    }, asio::use_future).get();
  }
};

struct Times {
  std::vector<double> ms;
  double p50() const { return bench::percentile(ms, 0.5); }
  double p99() const { return bench::percentile(ms, 0.99); }
};

// `n` connects, each after the host has let the previous viewer go.
template <class F>
Times connects(Host& h, int n, F once) {
  Times t;
  for (int i = 0; i < n; ++i) {
    h.wait_viewers(0);
    const double ms = once();
    if (ms < 0) {
      std::fprintf(stderr, "a connect failed\n");
      std::exit(1);
    }
    t.ms.push_back(ms);
  }
  return t;
}

}  // namespace

int main() {
  const char* s = std::getenv("VOKRA_BENCH_SECONDS");
  const double seconds = s ? std::atof(s) : 20.0;
  Host h;
  const std::string hello = R"({"op":"hello","share":"s1","token":")" + h.token_text + R"(","proto":1,"app":"b"})";
  const auto viewer_id = new_identity();

  // Packets: both viewers on the same frames.
  double link_cpu = 0, bare_cpu = 0;
  std::uint64_t link_packets = 0, bare_packets = 0;
  {
    LinkViewer link(viewer_id);
    BareViewer bare;
    if (!link.join(h, nullptr) || !bare.join(h, hello)) {
      std::fprintf(stderr, "a viewer could not join\n");
      return 1;
    }
    h.wait_viewers(2);
    std::this_thread::sleep_for(1s);  // the link's first pings pass
    const double l0 = thread_cpu(link.r.t), b0 = thread_cpu(bare.r.t);
    h.pump(seconds);
    std::this_thread::sleep_for(500ms);
    link_cpu = thread_cpu(link.r.t) - l0;
    bare_cpu = thread_cpu(bare.r.t) - b0;
    link_packets = link.packets;
    bare_packets = bare.packets;
  }
  const double ratio = bare_cpu > 0 ? link_cpu / bare_cpu : 0;

  Times link_direct, bare_direct;
  {
    LinkViewer link(viewer_id);
    BareViewer bare;
    link_direct = connects(h, kConnects, [&] { return link.time_connect(h, nullptr); });
    bare_direct = connects(h, kConnects, [&] { return bare.time_connect(h, hello); });
  }
  const double connect_ratio = bare_direct.p50() > 0 ? link_direct.p50() / bare_direct.p50() : 0;

  // Through a test-relay, relaying forced.
  auto relay = internet::testing::TestRelay::start(internet::testing::TestRelay::Options{VOKRA_TEST_RELAY, {}, false});
  if (!relay) {
    std::fprintf(stderr, "test-relay: %s\n", relay.error().display().c_str());
    return 1;
  }
  screen::InternetConfig relays;
  relays.relays = internet::parse_relays((*relay)->setting(), std::nullopt);
  const std::string viewer_hex = screen::relay::hex_lower(viewer_id.public_key);
  asio::post(h.r.io, asio::use_future([&] {
    screen::host::register_relay(*h.host, relays, [viewer_hex] { return std::vector<std::string>{viewer_hex}; });
  })).get();
  while (true) {
    const auto st = screen::host::relay_status(*h.host);
    if (!st.empty() && st[0].state == "online") break;
    std::this_thread::sleep_for(10ms);
  }
  std::uint64_t relay_packets = 0;
  double relay_cpu = 0;
  Times relay_connect;
  {
    LinkViewer link(viewer_id);
    if (!link.join(h, &relays)) {
      std::fprintf(stderr, "the viewer could not join through the relay\n");
      return 1;
    }
    h.wait_viewers(1);
    std::this_thread::sleep_for(1s);
    const double l0 = thread_cpu(link.r.t);
    h.pump(seconds);
    std::this_thread::sleep_for(500ms);
    relay_cpu = thread_cpu(link.r.t) - l0;
    relay_packets = link.packets;
    link.release();
    relay_connect = connects(h, kConnects, [&] { return link.time_connect(h, &relays); });
  }

  const double sent = seconds * kFps;
  std::printf("screen viewer, %.0f s of %.0f fps x %zu bytes from the real host\n", seconds, kFps, kFrameBytes);
  std::printf("  viewer thread CPU: link %.3f s, bare accept_uni + read_to_end %.3f s, ratio %.2f (limit 1.20: %s)\n",
              link_cpu, bare_cpu, ratio, ratio <= 1.2 ? "within" : "over");
  std::printf("  packets: link %llu (%.1f/s), bare %llu, of %.0f sent\n", static_cast<unsigned long long>(link_packets),
              static_cast<double>(link_packets) / seconds, static_cast<unsigned long long>(bare_packets), sent);
  std::printf("  connect, direct, %d each: view::connect p50 %.2f ms p99 %.2f ms; bare connect + hello/welcome p50 "
              "%.2f ms p99 %.2f ms; ratio of medians %.2f (limit 1.50: %s)\n",
              kConnects, link_direct.p50(), link_direct.p99(), bare_direct.p50(), bare_direct.p99(), connect_ratio,
              connect_ratio <= 1.5 ? "within" : "over");
  std::printf("  through test-relay: packets %llu (%.1f/s), viewer thread CPU %.3f s; view::connect p50 %.2f ms "
              "p99 %.2f ms\n",
              static_cast<unsigned long long>(relay_packets), static_cast<double>(relay_packets) / seconds, relay_cpu,
              relay_connect.p50(), relay_connect.p99());
  return 0;
}
