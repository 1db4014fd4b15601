// call_share_bench: the in-call share's frames from the helper's pipe to the call's peers.
//   A writer thread plays the share helper: its "ready", then 30 records a second of 150 KB (a
//   1920x1080 key frame every 2 s), 20 s of media, into a pipe that call::share_helper_pump
//   reads; the pump sends each frame with node::send_video to two peers joined to the node on
//   loopback. Against it, in the same run, a loop calling node::send_video at the same pace with
//   the same frames already in memory. Both figures are the process's CPU time over the run
//   (the nodes' own threads included, the writer's thread left out); goal <= 1.15x. Then the
//   pump once more with the writer unpaced: the frames a second it gets through.
// The load average is printed with the figures: on a busy machine they are not comparable.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/call/helper_record.h"
#include "app/call/share_pump.h"
#include "app/call/state.h"
#include "app/call/testing/recording_app.h"
#include "app/lib/runtime.h"
#include "base/media_header.h"
#include "bench/pipe_write.h"
#include "call/node/config.h"
#include "call/node/dial.h"
#include "call/node/ops.h"
#include "net/identity/generate.h"
#include "screen/settings/internet_config.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 20, kPerSecond = 30, kKeyEvery = 60;
constexpr std::size_t kRecordBytes = 150 * 1000;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double cpu_s(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Started {
  std::shared_ptr<call::node::CallNode> node;
  std::optional<call::node::NodeEvents> events;
};

Started start_node() {
  auto identity = std::move(identity::generate_identity_pkcs8()->network);
  call::node::NodeConfig cfg = call::node::default_config("d0d1d2d3d4d5d6d7", base::Bytes(32, 5));
  cfg.bind = call::node::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  cfg.announce = std::vector<std::string>{"127.0.0.1:0"};
  auto started = call::node::start(lib::runtime().get_executor(), identity, std::move(cfg),
                                   [](const std::string&) -> base::Result<std::string> { return std::string("Eva"); });
  if (!started) {
    std::fprintf(stderr, "node: %s\n", started.error().display().c_str());
    std::exit(1);
  }
  return Started{started->node, std::move(started->events)};
}

// The helper's records: the frames of the whole run, each with its media header.
std::vector<std::string> frame_records() {
  std::vector<std::string> out;
  std::string body(kRecordBytes - base::kMediaHeaderSize, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 7);
  for (int i = 0; i < kSeconds * kPerSecond; ++i) {
    const base::MediaHeader h{.seq = static_cast<std::uint64_t>(i),
                              .capture_us = static_cast<std::uint64_t>(i) * 33333,
                              .key = i % kKeyEvery == 0,
                              .width = 1920,
                              .height = 1080};
    const auto head = base::write_media_header(h);
    out.push_back(call::encode_record(
        call::kRecordVideo, {std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), body}));
  }
  return out;
}

// Frame i is due i/30 s after the start; unpaced, every frame is due at once.
void wait_due(Clock::time_point start, int i, bool paced) {
  if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000LL / kPerSecond));
}

struct Run {
  double cpu = 0;   // the process's, the writer's own left out
  double wall = 0;  // until the pump read its last record
};

Run pump_run(const shell::AppHandle& app, const std::vector<std::string>& records, bool paced) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  auto first = std::make_shared<call::FirstEvent>();
  const double cpu0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = Clock::now();
  double writer_cpu = 0;
  std::thread writer([&] {
    const double t0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
    bench::write_all(fds[1], call::encode_record(call::kRecordJson, {R"({"ev":"ready"})"}));
    for (std::size_t i = 0; i < records.size(); ++i) {
      wait_due(start, static_cast<int>(i), paced);
      bench::write_all(fds[1], records[i]);
    }
    ::close(fds[1]);
    writer_cpu = cpu_s(CLOCK_THREAD_CPUTIME_ID) - t0;
  });
  std::thread pump(call::share_helper_pump, app, fds[0], first, std::weak_ptr<call::ShareHelper>());
  pump.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  return Run{cpu_s(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - writer_cpu, wall};
}

Run loop_run(const call::node::CallNode& node, const std::vector<std::string>& records) {
  const double cpu0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < records.size(); ++i) {
    wait_due(start, static_cast<int>(i), true);
    // Past the record's own head: the media header, then the frame.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(records[i].data()) + 5;
    const std::size_t n = records[i].size() - 5;
    const auto header = base::read_media_header(std::span(bytes, n));
    call::node::send_video(node, 1, *header, base::Bytes(bytes + base::kMediaHeaderSize, bytes + n));
  }
  return Run{cpu_s(CLOCK_PROCESS_CPUTIME_ID) - cpu0, std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace

int main() {
  auto log = std::make_shared<call::testing::EventLog>();
  const shell::AppHandle app(log);
  std::printf("load average: %s\n", load_average().c_str());

  Started ana = start_node();
  std::vector<Started> peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(start_node());
    auto joined = boost::asio::co_spawn(lib::runtime(),
                                        call::node::join(*peers.back().node, ana.node->core()->device,
                                                         screen::parse_addrs(ana.node->addrs())),
                                        boost::asio::use_future)
                      .get();
    if (!joined) {
      std::fprintf(stderr, "join: %s\n", joined.error().display().c_str());
      return 1;
    }
  }
  {
    std::lock_guard lock(call::globals().node_mu);
    call::globals().node = ana.node;
  }
  // The peers' frames are taken as they come, as their applications would.
  std::atomic<bool> done{false};
  std::atomic<long> received{0};
  std::vector<std::thread> drains;
  for (auto& p : peers) {
    drains.emplace_back([&done, &received, &p] {
      while (!done) {
        bool any = false;
        while (auto ev = p.events->try_receive()) {
          any = true;
          if (std::holds_alternative<call::node::Video>(*ev)) ++received;
        }
        if (!any) std::this_thread::sleep_for(1ms);
      }
    });
  }
  while (auto ev = ana.events->try_receive()) {
  }

  const auto records = frame_records();
  std::printf("%zu records of %zu KB (%d s of media at %d/s, a key frame every %d), two peers\n", records.size(),
              kRecordBytes / 1000, kSeconds, kPerSecond, kKeyEvery);
  const long before_pump = received.load();
  const Run pumped = pump_run(app, records, true);
  std::this_thread::sleep_for(500ms);
  const long after_pump = received.load();
  const Run looped = loop_run(*ana.node, records);
  std::this_thread::sleep_for(500ms);
  const long after_loop = received.load();
  std::printf("share pump:  %.2f s CPU over %.1f s, %ld frames reached the peers\n", pumped.cpu, pumped.wall,
              after_pump - before_pump);
  std::printf("bare loop:   %.2f s CPU over %.1f s, %ld frames reached the peers\n", looped.cpu, looped.wall,
              after_loop - after_pump);
  std::printf("ratio: %.2fx (goal <= 1.15x): %s\n", pumped.cpu / looped.cpu,
              pumped.cpu <= 1.15 * looped.cpu ? "met" : "MISSED");
  const Run unpaced = pump_run(app, records, false);
  std::printf("unpaced pump: %zu records in %.2f s, %.0f frames/s (the node drops what its queues cannot take)\n",
              records.size(), unpaced.wall, static_cast<double>(records.size()) / unpaced.wall);

  done = true;
  for (auto& t : drains) t.join();
  {
    std::lock_guard lock(call::globals().node_mu);
    call::globals().node = nullptr;
  }
  for (auto* n : {&ana, &peers[0], &peers[1]}) {
    boost::asio::co_spawn(lib::runtime(), call::node::leave(*n->node), boost::asio::use_future).get();
  }
  return 0;
}
