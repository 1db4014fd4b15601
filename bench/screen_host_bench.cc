// The screen host's fan-out against bare packet writes, on loopback QUIC in one process: 16
// draining viewers, 30 frames a second of 25 KB (6 Mbit/s), a key frame every 60, for 60 s
// (VOKRA_BENCH_SECONDS changes it). The process CPU time of the run through broadcast_frame and
// the viewers' senders is set beside that of 16 bare write_packet calls a frame on the same
// kind of connections; also recorded: broadcast_frame's p99 a call, frames dropped, capture to
// received p99, and the growth of the resident set over the run. A plain program.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/figures.h"
#include "bench/runner.h"
#include "bench/screen_viewer.h"
#include "net/identity/generate.h"
#include "net/quic/udp_socket.h"
#include "net/transport/transport.h"
#include "screen/host/fanout.h"
#include "screen/host/host.h"
#include "screen/wire/packet.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

// Number of viewer connections in both runs; also the host's viewer_limit and the factor that
// turns calls into packets sent.
constexpr int kViewers = 16;
constexpr double kFps = 30;
constexpr std::size_t kFrameBytes = 25000;
constexpr std::uint64_t kKeyEvery = 60;

using bench::cpu_seconds;
using bench::new_identity;
using bench::now_us;
using bench::Viewer;

// Resident set of this process in MiB, taken from the second field of /proc/self/statm as
// 4096-byte pages: 25600 pages give 100 MiB.
double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096 / (1 << 20);
}

// What the viewers received: capture to arrival, in milliseconds.
struct Received {
  // Guards latency_ms only; packets is atomic, so counting needs no lock.
  std::mutex mu;
  std::vector<double> latency_ms;
  std::atomic<std::uint64_t> packets{0};
};

// Reads one packet from each incoming unidirectional stream and ends once accepting a stream
// fails, which happens when the connection goes.
asio::awaitable<void> drain(std::shared_ptr<quic::Connection> c, std::shared_ptr<Received> r) {
  for (;;) {
    auto s = co_await c->accept_uni();
    if (!s) co_return;
    auto bytes = co_await s->read_to_end(screen::wire::kMaxPacket);
    // Failed reads and packets under 25 bytes are skipped without being counted, which also makes
    // bytes 8 to 15 below always present.
    if (!bytes || bytes->size() < 25) continue;
    std::uint64_t capture = 0;
    // Bytes 8 to 15 are read as a big-endian microsecond timestamp and subtracted from now_us to
    // give the latency.
    for (int i = 8; i < 16; ++i) capture = capture << 8 | (*bytes)[i];
    const double ms = (static_cast<double>(now_us()) - static_cast<double>(capture)) / 1000.0;
    r->packets.fetch_add(1);
    std::lock_guard lock(r->mu);
    r->latency_ms.push_back(ms);
  }
}

// One viewer of the host: dialled, greeted, its welcome read, its packets drained.
asio::awaitable<bool> join(Viewer& v, std::uint16_t port, std::string hello, std::shared_ptr<Received> r) {
  // Made in its own statement: g++ 12 destroys a co_await expression's temporaries twice.
  auto joining = bench::join(v, port, std::move(hello));
  if (!co_await std::move(joining)) co_return false;
  // drain runs detached on the same executor, so join returns as soon as the welcome has been read
  // while the packets go on being drained.
  asio::co_spawn(co_await asio::this_coro::executor, drain(v.conn, r), asio::detached);
  co_return true;
}

base::Bytes payload(std::uint64_t seq, std::uint64_t capture) {
  base::Bytes b(kFrameBytes, static_cast<std::uint8_t>(seq));
  // seq goes big-endian into bytes 0 to 7 and the capture time into bytes 8 to 15; every other
  // byte keeps seq's low byte.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(capture >> (56 - 8 * i));
  return b;
}

// Calls `each(seq, key)` at `fps` frames a second for `seconds`, from this thread.
template <class F>
void pump(double seconds, double fps, F each) {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
  const auto frames = static_cast<std::uint64_t>(seconds * fps);
  auto next = Clock::now();
  for (std::uint64_t seq = 1; seq <= frames; ++seq) {
    // Key frames fall on seq 1, 61, 121 and so on.
    each(seq, (seq - 1) % kKeyEvery == 0);
    next += period;
    // Sleeping to absolute deadlines keeps the average rate at `fps` even when a call overruns its
    // period.
    std::this_thread::sleep_until(next);
  }
}

// Results of one run; run_bare leaves sent, dropped and call_p99_us at zero.
struct Figures {
  double cpu = 0, rss_growth = 0, call_p99_us = 0, latency_p99_ms = 0;
  std::uint64_t sent = 0, received = 0, dropped = 0;
};

// A real host is started, destroyed and run on the Runner's io thread, while its frames are fed
// from the calling thread.
Figures run_host(double seconds, double fps) {
  bench::Runner r;
  screen::host::PermissionCheck allow = [](const std::string&) -> base::Result<std::string> { return "Bea"; };
  std::vector<std::uint8_t> token(32, 7);
  auto config = screen::host::default_config("s1", token, "Ana");
  config.bind = {asio::ip::make_address("127.0.0.1"), 0};
  config.viewer_limit = kViewers;
  auto started = asio::post(r.io, asio::use_future([&] {
                   return screen::host::start(r.io.get_executor(), new_identity(), config, allow);
                 })).get();
  if (!started) {
    std::fprintf(stderr, "host: %s\n", started.error().display().c_str());
    std::exit(1);
  }
  auto host = std::move(started->host);
  auto events = std::make_shared<screen::host::HostEvents>(std::move(started->events));
  auto received = std::make_shared<Received>();
  std::vector<Viewer> viewers(kViewers);
  const std::string hello = R"({"op":"hello","share":"s1","token":")" +
                            base::base64_encode(token, base::Base64::standard) + R"(","proto":1,"app":"b"})";
  for (auto& v : viewers) {
    // Viewers join one at a time, each finishing before the next is spawned; any failed join ends
    // the process.
    if (!asio::co_spawn(r.io, join(v, screen::host::port(*host), hello, received), asio::use_future).get()) {
      std::fprintf(stderr, "a viewer could not join\n");
      std::exit(1);
    }
  }
  while (screen::host::viewers(*host).size() < kViewers) std::this_thread::sleep_for(10ms);
  std::vector<double> calls_us;
  // The baselines are taken after every viewer has joined, so connection setup is left out of CPU
  // and memory growth.
  const double rss0 = rss_mib(), cpu0 = cpu_seconds();
  pump(seconds, fps, [&](std::uint64_t seq, bool key) {
    const auto t = now_us();
    auto bytes = payload(seq, t);
    // Timing starts after the payload is built, so calls_us holds only broadcast_frame's own time.
    const auto at = Clock::now();
    screen::host::broadcast_frame(*host, {seq, t, key, 1920, 1080}, std::move(bytes));
    calls_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - at).count());
  });
  // Gives in-flight packets half a second to arrive before the counters are read.
  std::this_thread::sleep_for(500ms);
  Figures f;
  f.cpu = cpu_seconds() - cpu0;
  f.rss_growth = rss_mib() - rss0;
  f.call_p99_us = bench::percentile(calls_us, 0.99);
  // Each call is expected to reach every viewer once: 60 s at 30 fps is 1800 calls, hence 28800
  // packets.
  f.sent = calls_us.size() * kViewers;
  f.received = received->packets;
  for (const auto& v : screen::host::viewers(*host)) f.dropped += v.dropped;
  {
    // Held because detached drain coroutines may still be appending latencies.
    std::lock_guard lock(received->mu);
    f.latency_p99_ms = bench::percentile(received->latency_ms, 0.99);
  }
  auto endpoint = host->endpoint;
  asio::post(r.io, asio::use_future([&] { host.reset(); })).get();
  std::this_thread::sleep_for(300ms);
  return f;
}

// Carries the same load without the host: a bare QUIC server accepts kViewers client connections
// and writes each frame with write_packet once per connection.
Figures run_bare(double seconds) {
  bench::Runner r;
  const udp::endpoint any{asio::ip::make_address("127.0.0.1"), 0};
  auto server_id = new_identity();
  auto cfg = transport::server_config(server_id, screen::host::kAlpn, {1s}, {5s}, {64, 65536, 65536});
  auto sock = asio::post(r.io, asio::use_future([&] { return quic::UdpSocket::bind(r.io.get_executor(), any); })).get();
  auto server = quic::Endpoint::create(r.io.get_executor(), *sock, *cfg);
  auto received = std::make_shared<Received>();
  std::vector<std::shared_ptr<quic::Connection>> to_viewers;
  std::vector<Viewer> viewers(kViewers);
  for (auto& v : viewers) {
    // The accept is spawned before the client dials, so it is already waiting when the connection
    // arrives; its future is read only after the dial succeeds.
    auto accepted = asio::co_spawn(r.io, [&]() -> asio::awaitable<std::shared_ptr<quic::Connection>> {
      auto in = co_await server->accept();
      auto c = co_await in->accept();
      co_return *c;
    }, asio::use_future);
    auto ok = asio::co_spawn(r.io, [&]() -> asio::awaitable<bool> {
      auto e = transport::client_endpoint(co_await asio::this_coro::executor, new_identity(), any,
                                          screen::host::kAlpn, {1s}, {5s});
      v.endpoint = *e;
      auto c = co_await transport::connect(*v.endpoint, server->local_endpoint());
      if (!c) co_return false;
      v.conn = c->connection;
      asio::co_spawn(co_await asio::this_coro::executor, drain(v.conn, received), asio::detached);
      co_return true;
    }, asio::use_future).get();
    if (!ok) std::exit(1);
    to_viewers.push_back(accepted.get());
  }
  std::vector<double> calls_us;
  const double rss0 = rss_mib(), cpu0 = cpu_seconds();
  pump(seconds, kFps, [&](std::uint64_t seq, bool key) {
    const auto t = now_us();
    // Each frame is encoded once and the same shared frame is passed to every connection's write.
    auto frame = screen::wire::EncodedFrame::share({seq, t, key, 1920, 1080}, payload(seq, t));
    for (const auto& c : to_viewers) {
      // Every write runs as its own detached coroutine on the io thread, so the pump never waits
      // for a write to finish.
      asio::co_spawn(r.io, [](std::shared_ptr<quic::Connection> c, std::shared_ptr<const screen::wire::EncodedFrame> f)
                               -> asio::awaitable<void> { (void)co_await screen::wire::write_packet(*c, *f); }(c, frame),
                     asio::detached);
    }
  });
  std::this_thread::sleep_for(500ms);
  Figures f;
  f.cpu = cpu_seconds() - cpu0;
  f.rss_growth = rss_mib() - rss0;
  f.received = received->packets;
  {
    std::lock_guard lock(received->mu);
    f.latency_p99_ms = bench::percentile(received->latency_ms, 0.99);
  }
  asio::post(r.io, asio::use_future([&] { server->close(0, ""); })).get();
  std::this_thread::sleep_for(300ms);
  return f;
}

}  // namespace

int main() {
  const char* s = std::getenv("VOKRA_BENCH_SECONDS");
  const double seconds = s ? std::atof(s) : 60.0;
  // The bare run comes first, then the host run at the fixed 30 fps.
  const Figures bare = run_bare(seconds);
  const Figures host = run_host(seconds, kFps);
  // Host CPU over bare CPU, or 0 when the bare figure is not positive: 1.2 s against 1.0 s gives
  // 1.20, within the 1.30 limit.
  const double ratio = bare.cpu > 0 ? host.cpu / bare.cpu : 0;
  std::printf("screen host fan-out, %d viewers, %.0f s of %.0f fps x %zu bytes\n", kViewers, seconds, kFps,
              kFrameBytes);
  std::printf("  process CPU: host %.2f s, bare write_packet %.2f s, ratio %.2f (limit 1.30: %s)\n", host.cpu,
              bare.cpu, ratio, ratio <= 1.3 ? "within" : "over");
  std::printf("  broadcast_frame p99 %.1f us a call; frames dropped %llu; packets %llu of %llu\n",
              host.call_p99_us, static_cast<unsigned long long>(host.dropped),
              static_cast<unsigned long long>(host.received), static_cast<unsigned long long>(host.sent));
  std::printf("  capture to received p99: host %.1f ms, bare %.1f ms\n", host.latency_p99_ms, bare.latency_p99_ms);
  std::printf("  resident set growth: host %.1f MiB, bare %.1f MiB\n", host.rss_growth, bare.rss_growth);
  // Where the viewers stop keeping up: the same share, a few seconds at each doubled rate.
  double first_drop = 0;
  // The rates tried are 60, 120, 240 and 480 fps, 5 s each, and the loop stops after the first run
  // that drops any frame.
  for (double fps = 2 * kFps; fps <= 16 * kFps && first_drop == 0; fps *= 2) {
    const Figures f = run_host(5, fps);
    std::printf("  at %.0f fps: frames dropped %llu, capture to received p99 %.1f ms\n", fps,
                static_cast<unsigned long long>(f.dropped), f.latency_p99_ms);
    if (f.dropped > 0) first_drop = fps;
  }
  if (first_drop > 0) {
    // The bit rate follows from the frame size: 240 fps × 25000 bytes × 8 / 1e6 gives 48 Mbit/s.
    std::printf("  drops begin at %.0f fps (%.0f Mbit/s)\n", first_drop,
                first_drop * kFrameBytes * 8 / 1e6);
  } else {
    std::printf("  no drops up to %.0f fps\n", 16 * kFps);
  }
  return 0;
}
