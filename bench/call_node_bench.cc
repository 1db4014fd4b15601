// The call node's media path against bare QUIC writes on the same connections: three draining
// dialers joined to one node on loopback; a camera (1.5 Mbit/s) and a screen (4 Mbit/s) at 30
// frames a second with a key frame every 2 s through send_video, and 50 audio packets a second
// through send_audio; then the same pictures and packets written straight on the three
// connections (write_video_frame, send_datagram). Process CPU per frame and per packet of
// both, frames lost, send-to-read latency at the dialers (p99) and the RSS after the run.
// VOKRA_BENCH_SECONDS sets each phase's length (30 by default).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/runner.h"
#include "call/node/ops.h"
#include "call/node/tasks.h"
#include "call/node/testing/raw_peer.h"
#include "call/wire/media.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using call::node::testing::RawPeer;
using Clock = std::chrono::steady_clock;

namespace {

// Sums user and system time of the whole process, so the node's own threads and the drain
// coroutines count alongside the pacing thread; the microsecond parts may add past one second,
// which the division by 1e6 still handles.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Returns the rest of the VmRSS line, leading spaces and unit included (hence no space after the
// colon where it is printed), or "?" when the file or the line is absent.
std::string rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return line.substr(6);
  }
  return "?";
}

std::uint64_t now_us() { return call::node::wall_us(); }

// Shared by all three dialers' drain coroutines: the latency list is guarded by mu, while the two
// counters are atomics that are read without the lock.
struct Received {
  std::mutex mu;
  std::vector<std::uint64_t> latency_us;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> datagrams{0};
};

// Reads every video stream and datagram of one dialer to its end.
asio::awaitable<void> drain(std::shared_ptr<quic::Connection> conn, Received& got) {
  // Datagrams are counted on a coroutine of their own because the stream loop below waits on
  // accept_uni; each loop ends when its read returns empty.
  asio::co_spawn(co_await asio::this_coro::executor,
                 [](std::shared_ptr<quic::Connection> conn, Received& got) -> asio::awaitable<void> {
                   while (co_await conn->read_datagram()) ++got.datagrams;
                 }(conn, got),
                 asio::detached);
  for (;;) {
    auto s = co_await conn->accept_uni();
    if (!s) co_return;
    auto v = co_await call::wire::read_video(*s);
    // A stream that does not parse as a video frame is not counted, so it shows up as lost.
    if (!v) continue;
    const std::uint64_t at = now_us();
    ++got.frames;
    std::lock_guard lock(got.mu);
    // The min keeps a capture time later than the reading time from wrapping the unsigned
    // difference; such a frame records 0. Both ends use wall_us, so the clocks agree.
    got.latency_us.push_back(at - std::min(at, v->head.header.capture_us));
  }
}

struct Load {
  bool video = true;
  bool audio = true;
};

struct Counts {
  std::uint64_t frames = 0;   // pictures handed over (each to three peers)
  std::uint64_t packets = 0;  // audio packets handed over
  double cpu = 0;
};

// Paces the media of `seconds` and hands each item to `frame` or `packet`.
template <class Frame, class Packet>
Counts pace(int seconds, Load load, Frame frame, Packet packet) {
  // Sizes give the stated rates at 30 frames a second: 6250 B × 30 × 8 = 1.5 Mbit/s and 16667 B ×
  // 30 × 8 ≈ 4 Mbit/s.
  const base::Bytes camera(6250, 0x31), screen(16667, 0x32), audio(80, 0x33);
  Counts c;
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  std::uint64_t seq = 0;
  auto next_frame = start, next_audio = start;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    // A disabled stream's deadline becomes time_point::max, so the sleep waits only for the
    // enabled one.
    const auto t = std::min(load.video ? next_frame : Clock::time_point::max(),
                            load.audio ? next_audio : Clock::time_point::max());
    std::this_thread::sleep_until(t);
    if (load.video && Clock::now() >= next_frame) {
      // Camera and screen share seq and the key flag; at 30 frames a second, seq % 60 gives one
      // key frame every 2 s (seq 0, 60, 120…).
      const bool key = seq % 60 == 0;
      base::MediaHeader h{.seq = seq, .capture_us = now_us(), .key = key, .width = 1280, .height = 720};
      frame(0, h, camera);
      frame(1, h, screen);
      c.frames += 2;
      ++seq;
      // Deadlines advance by a fixed step rather than from now, so a late tick is caught up on the
      // next pass (sleep_until a past time returns at once) and the long-run rate stays at 30.
      next_frame += std::chrono::microseconds(33333);
    }
    if (load.audio && Clock::now() >= next_audio) {
      packet(audio);
      ++c.packets;
      next_audio += 20ms;
    }
  }
  // The settling half second falls inside the CPU window, so delivery work still running then is
  // charged to this phase.
  std::this_thread::sleep_for(500ms);  // what is on its way arrives
  c.cpu = cpu_seconds() - cpu0;
  return c;
}

}  // namespace

int main() {
  const char* env = std::getenv("VOKRA_BENCH_SECONDS");
  // A non-numeric value makes atoi return 0, which the max raises to 1 second.
  const int seconds = env ? std::max(1, std::atoi(env)) : 30;
  bench::Runner runner;
  auto ex = runner.io.get_executor();
  call::node::NodeConfig cfg = call::node::default_config("bench", base::Bytes(32, 1));
  cfg.bind = {asio::ip::make_address("127.0.0.1"), 0};
  const std::string token = base::base64_encode(cfg.token, base::Base64::standard);
  auto started = call::node::start(ex, call::node::testing::new_identity(), cfg,
                                   [](const std::string&) -> base::Result<std::string> { return "bench"; });
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().display().c_str());
    return 1;
  }
  auto& node = *started->node;
  const auto addr = node.core()->endpoint->local_endpoint();
  Received got;
  std::vector<RawPeer> peers;
  // Dialers join one at a time: each opens its control stream, sends the hello carrying the node's
  // token and waits for one reply frame. Its drain starts before it is stored, and any failure
  // aborts the whole join.
  auto joined = asio::co_spawn(ex, [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 3; ++i) {
      auto p = co_await RawPeer::dial(addr);
      if (!p || !co_await p->open_control()) co_return false;
      const std::string hello = call::node::testing::hello_json("bench", token);
      co_await p->write_frame(hello);
      if (!co_await p->read_frame()) co_return false;
      asio::co_spawn(ex, drain(p->conn(), got), asio::detached);
      peers.push_back(std::move(*p));
    }
    co_return true;
  }(), asio::use_future);
  if (!joined.get()) {
    std::fprintf(stderr, "the dialers did not join\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);

  // The whole load through the node.
  const auto through_node = [&](std::uint8_t track, const base::MediaHeader& h, const base::Bytes& p) {
    call::node::send_video(node, track, h, p);
  };
  const auto audio_node = [&](const base::Bytes& p) { call::node::send_audio(node, p); };
  // The default Load enables both video and audio.
  const Counts all = pace(seconds, {}, through_node, audio_node);
  std::vector<std::uint64_t> lat;
  {
    std::lock_guard lock(got.mu);
    lat.swap(got.latency_us);
  }
  std::sort(lat.begin(), lat.end());
  // Nearest-rank p99 on the sorted list: with 1000 samples it reads index 990.
  const std::uint64_t p99 = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  // Each picture should reach all three dialers, so 900 pictures expect 2700 reads. The min stops
  // an excess of reads from wrapping the difference.
  const std::uint64_t lost = all.frames * 3 - std::min(all.frames * 3, got.frames.load());
  // Counts the KeyNeeded events the node queued during the full-load phase and discards every
  // other event.
  std::uint64_t key_requests = 0;
  while (auto e = started->events.try_receive()) key_requests += std::holds_alternative<call::node::KeyNeeded>(*e);

  // Video alone and audio alone, through the node and bare, for the CPU comparison.
  std::vector<std::shared_ptr<quic::Connection>> conns;
  {
    // Copies the node's own connections under its lock, so the bare path writes on exactly the
    // connections the node uses.
    std::lock_guard lock(node.core()->peers_mu);
    for (const auto& p : node.core()->peers) conns.push_back(p->conn);
  }
  const auto bare_video = [&](std::uint8_t track, const base::MediaHeader& h, const base::Bytes& p) {
    // One frame is shared by the three per-connection coroutines, which may run after this lambda
    // returns. Each opens its own uni stream, and failures are ignored.
    auto frame = std::make_shared<const call::node::VideoFrame>(call::node::VideoFrame{h, track, p});
    for (const auto& c : conns) {
      asio::co_spawn(ex, [](std::shared_ptr<quic::Connection> c,
                            std::shared_ptr<const call::node::VideoFrame> f) -> asio::awaitable<void> {
        auto s = co_await c->open_uni();
        if (s) (void)co_await call::node::write_video_frame(*s, *f);
      }(c, frame), asio::detached);
    }
  };
  const auto bare_audio = [&](const base::Bytes& p) {
    const auto d = call::wire::audio_datagram(p);
    for (const auto& c : conns) (void)c->send_datagram(*d);
  };
  // Four phases of a third of the run each: with 30 s, each phase lasts 10 s. Node and bare runs
  // alternate so that drift in machine load affects both.
  const int part = std::max(1, seconds / 3);
  const Counts node_v = pace(part, {.video = true, .audio = false}, through_node, audio_node);
  const Counts bare_v = pace(part, {.video = true, .audio = false}, bare_video, bare_audio);
  const Counts node_a = pace(part, {.video = false, .audio = true}, through_node, audio_node);
  const Counts bare_a = pace(part, {.video = false, .audio = true}, bare_video, bare_audio);

  // Gives CPU microseconds per item, or 0 when nothing was sent.
  const auto per = [](const Counts& c, std::uint64_t n) { return n ? c.cpu * 1e6 / double(n) : 0.0; };
  // The floor on the denominator avoids a division by zero when the bare phase measures no CPU.
  const double v_ratio = per(node_v, node_v.frames) / std::max(1e-9, per(bare_v, bare_v.frames));
  const double a_ratio = per(node_a, node_a.packets) / std::max(1e-9, per(bare_a, bare_a.packets));
  std::printf("call_node_bench: %d s, %llu pictures and %llu audio packets to 3 peers\n", seconds,
              static_cast<unsigned long long>(all.frames), static_cast<unsigned long long>(all.packets));
  std::printf("  frames lost: %llu (key frames asked for: %llu)\n", static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(key_requests));
  std::printf("  send to read at the peer, p99: %.1f ms\n", static_cast<double>(p99) / 1000.0);
  // The bound is only printed beside the ratio; nothing checks it or changes the exit code.
  std::printf("  CPU per picture: node %.1f us, bare %.1f us, ratio %.2f (at most 1.3)\n",
              per(node_v, node_v.frames), per(bare_v, bare_v.frames), v_ratio);
  std::printf("  CPU per audio packet: node %.1f us, bare %.1f us, ratio %.2f (at most 1.5)\n",
              per(node_a, node_a.packets), per(bare_a, bare_a.packets), a_ratio);
  std::printf("  RSS after the run:%s\n", rss().c_str());

  // The dialers shut down before the node is released, and the final sleep leaves the runner's
  // threads time to finish the closing work.
  auto done = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    for (auto& p : peers) co_await p.shut();
  }(), asio::use_future);
  done.get();
  started->node.reset();
  std::this_thread::sleep_for(300ms);
  return 0;
}
