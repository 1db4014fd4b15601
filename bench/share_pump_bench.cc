// The share's way from the helper's output to the viewers against the host fed directly, on
// loopback QUIC in one process with 4 draining viewers: 1080p at 30 frames a second and
// 6 Mbit/s (25 000 bytes a frame), a key frame every 2 s, for 20 s (VOKRA_BENCH_SECONDS
// changes it). The share path writes each frame as a helper record into a pipe, read by the
// share's reader thread and handed through its queue of 8 to the pump thread, which calls
// broadcast_frame; the direct path calls broadcast_frame with the same frames already parsed.
// Set side by side: the process CPU time of each run (goal: the share path at most 1.2 times
// the direct one) and the p99 from writing a record to its broadcast. A plain program.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

#include "app/call/helper_record.h"
#include "app/lib/testing_app.h"
#include "app/screen/share_pumps.h"
#include "app/screen/share_record.h"
#include "bench/figures.h"
#include "bench/runner.h"
#include "bench/screen_viewer.h"
#include "screen/host/fanout.h"
#include "screen/host/host.h"
#include "screen/wire/packet.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

constexpr int kViewers = 4;
constexpr double kFps = 30;
constexpr std::size_t kFrameBytes = 25000;
constexpr std::uint64_t kKeyEvery = 60;

using bench::cpu_seconds;
using bench::now_us;
using bench::Viewer;

asio::awaitable<void> drain(std::shared_ptr<quic::Connection> c, std::shared_ptr<std::atomic<std::uint64_t>> n) {
  for (;;) {
    auto s = co_await c->accept_uni();
    if (!s) co_return;
    auto bytes = co_await s->read_to_end(screen::wire::kMaxPacket);
    if (bytes) n->fetch_add(1);
  }
}

asio::awaitable<bool> join(Viewer& v, std::uint16_t port, std::string hello,
                           std::shared_ptr<std::atomic<std::uint64_t>> n) {
  // Made in its own statement: g++ 12 destroys a co_await expression's temporaries twice.
  auto joining = bench::join(v, port, std::move(hello));
  if (!co_await std::move(joining)) co_return false;
  asio::co_spawn(co_await asio::this_coro::executor, drain(v.conn, n), asio::detached);
  co_return true;
}

// The host's broadcast, timed from the record's writing (its capture time) to the call.
class TimedHost final : public screen::ShareHost {
 public:
  explicit TimedHost(std::shared_ptr<screen::host::Host> h) : host_(std::move(h)) {}
  std::vector<views::ViewerStats> viewers() override { return {}; }
  std::vector<views::RelayStatus> relay_status() override { return {}; }
  void broadcast_frame(const base::MediaHeader& h, base::Bytes data) override {
    const double us = static_cast<double>(now_us()) - static_cast<double>(h.capture_us);
    screen::host::broadcast_frame(*host_, h, std::move(data));
    std::lock_guard lock(mu);
    delays_us.push_back(us);
    ++frames;
  }
  std::mutex mu;
  std::vector<double> delays_us;
  std::uint64_t frames = 0;

 private:
  std::shared_ptr<screen::host::Host> host_;
};

struct Figures {
  double cpu = 0, p99_us = 0;
  std::uint64_t frames = 0, received = 0;
};

Figures run(double seconds, bool through_share) {
  bench::Runner r;
  screen::host::PermissionCheck allow = [](const std::string&) -> base::Result<std::string> { return "Eva"; };
  std::vector<std::uint8_t> token(32, 7);
  auto config = screen::host::default_config("s1", token, "Ana");
  config.bind = {asio::ip::make_address("127.0.0.1"), 0};
  auto started = asio::post(r.io, asio::use_future([&] {
                   return screen::host::start(r.io.get_executor(), bench::new_identity(), config, allow);
                 })).get();
  if (!started) {
    std::fprintf(stderr, "host: %s\n", started.error().display().c_str());
    std::exit(1);
  }
  auto host = std::move(started->host);
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<Viewer> viewers(kViewers);
  const std::string hello = R"({"op":"hello","share":"s1","token":")" +
                            base::base64_encode(token, base::Base64::standard) + R"(","proto":1,"app":"b"})";
  for (auto& v : viewers) {
    if (!asio::co_spawn(r.io, join(v, screen::host::port(*host), hello, received), asio::use_future).get()) {
      std::fprintf(stderr, "a viewer could not join\n");
      std::exit(1);
    }
  }
  while (screen::host::viewers(*host).size() < kViewers) std::this_thread::sleep_for(10ms);
  auto timed = std::make_shared<TimedHost>(host);

  int fds[2] = {-1, -1};
  std::thread reader, pump;
  if (through_share) {
    if (::pipe(fds) != 0) std::exit(1);
    auto queue = std::make_shared<screen::ShareQueue>(screen::kShareQueue);
    auto first = std::make_shared<screen::FirstEvent>(1);
    reader = std::thread([fd = fds[0], queue, first] { screen::share_output_reader(fd, queue, first); });
    // The pump's end starts the share's end, which finds no share here and does nothing.
    pump = std::thread([queue, timed] {
      screen::share_helper_pump(shell::AppHandle(std::make_shared<apptest::RecordingHost>(nullptr)), timed,
                                std::make_shared<screen::ShareStats>(), queue);
    });
    const std::string ready = call::encode_record(call::kRecordJson, {R"({"ev":"ready"})"});
    if (::write(fds[1], ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) std::exit(1);
  }

  const double cpu0 = cpu_seconds();
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kFps));
  const auto frames = static_cast<std::uint64_t>(seconds * kFps);
  base::Bytes body(kFrameBytes - base::kMediaHeaderSize, 0x42);
  auto next = Clock::now();
  for (std::uint64_t seq = 1; seq <= frames; ++seq) {
    const base::MediaHeader h{seq, now_us(), (seq - 1) % kKeyEvery == 0, 1920, 1080};
    if (through_share) {
      const auto head = base::write_media_header(h);
      const std::string rec = call::encode_record(
          call::kRecordVideo, {std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
                               std::string_view(reinterpret_cast<const char*>(body.data()), body.size())});
      std::size_t off = 0;
      while (off < rec.size()) {
        const ssize_t n = ::write(fds[1], rec.data() + off, rec.size() - off);
        if (n <= 0) std::exit(1);
        off += static_cast<std::size_t>(n);
      }
    } else {
      timed->broadcast_frame(h, body);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  if (through_share) {
    ::close(fds[1]);
    reader.join();
    pump.join();
  }
  std::this_thread::sleep_for(500ms);
  Figures f;
  f.cpu = cpu_seconds() - cpu0;
  {
    std::lock_guard lock(timed->mu);
    f.p99_us = bench::percentile(timed->delays_us, 0.99);
    f.frames = timed->frames;
  }
  f.received = received->load();
  timed.reset();
  asio::post(r.io, asio::use_future([&] { host.reset(); })).get();
  std::this_thread::sleep_for(300ms);
  return f;
}

}  // namespace

int main() {
  const char* s = std::getenv("VOKRA_BENCH_SECONDS");
  const double seconds = s ? std::atof(s) : 20.0;
  const Figures direct = run(seconds, false);
  const Figures share = run(seconds, true);
  const double ratio = direct.cpu > 0 ? share.cpu / direct.cpu : 0;
  std::printf("share pump, %d viewers, %.0f s of %.0f fps x %zu bytes (6 Mbit/s)\n", kViewers, seconds, kFps,
              kFrameBytes);
  std::printf("  process CPU: through the share's threads %.3f s, broadcast_frame fed directly %.3f s, ratio %.2f"
              " (limit 1.20: %s)\n",
              share.cpu, direct.cpu, ratio, ratio <= 1.2 ? "within" : "over");
  std::printf("  record to broadcast p99 %.1f us (direct: %.1f us); frames %llu and %llu; packets received %llu and"
              " %llu\n",
              share.p99_us, direct.p99_us, static_cast<unsigned long long>(share.frames),
              static_cast<unsigned long long>(direct.frames), static_cast<unsigned long long>(share.received),
              static_cast<unsigned long long>(direct.received));
  return 0;
}
