// call_events_bench: the node's media events handed to the media helper.
//   Three peers each send 50 audio events a second of 160 bytes and 30 camera frames a second
//   of 150 KB; 20 s of that media go through call::on_node_event as fast as it takes them, on
//   one thread (the node-events task's), into a pipe a reader thread drains with 1 MiB
//   read()s. Its CPU time is set against bare write()s of the very record bytes it wrote, into
//   the same kind of pipe in the same run (goal <= 1.3x), the least of seven rounds each. Then
//   both once more with each event or write timed alone, for the CPU time of one audio event
//   (median and p99).
// The load average is printed with the figures: on a busy machine they are not comparable.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/call/control.h"
#include "app/call/helper.h"
#include "app/call/helper_record.h"
#include "app/call/node_events.h"
#include "app/call/testing/recording_app.h"
#include "app/call/testing/timings.h"
#include "bench/figures.h"
#include "bench/pipe_write.h"
#include "call/node/node.h"

namespace {

constexpr int kSeconds = 20, kPeers = 3;
constexpr int kVideoPerSecond = 30, kAudioPerSecond = 50;
constexpr std::size_t kVideoBytes = 150 * 1000, kAudioBytes = 160;
constexpr int kRounds = 7;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The events of 20 s from every peer, in the order of their capture times; a new set for each
// run, as the handler takes its events whole.
std::vector<call::node::NodeEvent> media_events() {
  std::vector<call::node::NodeEvent> out;
  base::Bytes frame(kVideoBytes);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const base::Bytes sound(kAudioBytes, 0x5a);
  int video = 0, audio = 0;
  const int videos = kSeconds * kVideoPerSecond, sounds = kSeconds * kAudioPerSecond;
  while (video < videos || audio < sounds) {
    // Due times in 1/150 s: a video frame every 5, an audio packet every 3.
    const bool is_video = video < videos && (audio >= sounds || video * 5 <= audio * 3);
    for (std::uint16_t peer = 1; peer <= kPeers; ++peer) {
      if (is_video) {
        out.emplace_back(call::node::Video{
            .track = 0,
            .id = peer,
            .header = base::MediaHeader{.seq = static_cast<std::uint64_t>(video),
                                        .capture_us = static_cast<std::uint64_t>(video) * 33333,
                                        .key = video % 60 == 0,
                                        .width = 1280,
                                        .height = 720},
            .data = frame});
      } else {
        out.emplace_back(call::node::Audio{.id = peer, .data = sound});
      }
    }
    ++(is_video ? video : audio);
  }
  return out;
}

bool is_audio(const call::node::NodeEvent& ev) { return std::holds_alternative<call::node::Audio>(ev); }

// A pipe whose read end a thread drains until every write end is closed.
struct Drain {
  int write_fd = -1;
  std::size_t bytes = 0;
  std::thread reader;
  Drain() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    write_fd = fds[1];
    reader = std::thread([this, r = fds[0]] {
      std::vector<char> buf(1 << 20);
      for (;;) {
        const ssize_t n = ::read(r, buf.data(), buf.size());
        if (n <= 0) break;
        bytes += static_cast<std::size_t>(n);
      }
      ::close(r);
    });
  }
  // The bytes read, once the writer closed its end.
  std::size_t finish() {
    reader.join();
    return bytes;
  }
};

// Bare write()s of the records; `each` gets the CPU time of every write when given.
double bare_cpu(const std::vector<std::string>& records, std::size_t& bytes, std::vector<double>* each) {
  Drain drain;
  double cpu = 0;
  std::thread writer([&] {
    const double t0 = thread_cpu_s();
    for (const auto& r : records) {
      const double s = each != nullptr ? thread_cpu_s() : 0;
      bench::write_all(drain.write_fd, r);
      if (each != nullptr) each->push_back((thread_cpu_s() - s) * 1e6);
    }
    cpu = thread_cpu_s() - t0;
    ::close(drain.write_fd);
  });
  writer.join();
  bytes = drain.finish();
  return cpu;
}

boost::asio::awaitable<void> handle_all(shell::AppHandle app, std::vector<call::node::NodeEvent>& events,
                                        std::vector<double>* each) {
  for (auto& ev : events) {
    const double s = each != nullptr ? thread_cpu_s() : 0;
    // g++ 12 destroys the temporaries of a co_await expression twice: the awaitable first.
    auto handling = call::on_node_event(app, nullptr, std::move(ev));
    co_await std::move(handling);
    if (each != nullptr) each->push_back((thread_cpu_s() - s) * 1e6);
  }
}

// The events through on_node_event into a helper of the slot whose input is the drained pipe.
double handler_cpu(const shell::AppHandle& app, std::size_t& bytes, std::vector<double>* each) {
  auto events = media_events();
  Drain drain;
  auto helper = std::make_shared<call::MediaHelper>();
  helper->input = std::make_shared<call::InputHolder>(drain.write_fd);
  call::testing::put_media_helper(helper);
  double cpu = 0;
  std::thread task([&] {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, handle_all(app, events, each), boost::asio::detached);
    const double t0 = thread_cpu_s();
    io.run();
    cpu = thread_cpu_s() - t0;
  });
  task.join();
  (void)call::take_media_helper_if(helper);
  helper->input->close();
  helper.reset();
  bytes = drain.finish();
  return cpu;
}

// The record bytes the handler writes for one run's events, caught in place of a helper.
std::vector<std::string> handler_records(const shell::AppHandle& app) {
  std::vector<std::string> records;
  std::mutex mu;
  call::set_helper([&](std::string r) {
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
  });
  auto events = media_events();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handle_all(app, events, nullptr), boost::asio::detached);
  io.run();
  call::clear_helper();
  return records;
}

std::vector<double> audio_only(const std::vector<double>& each, const std::vector<bool>& audio) {
  std::vector<double> out;
  for (std::size_t i = 0; i < each.size() && i < audio.size(); ++i) {
    if (audio[i]) out.push_back(each[i]);
  }
  return out;
}

}  // namespace

int main() {
  auto log = std::make_shared<call::testing::EventLog>();
  const shell::AppHandle app(log);
  std::printf("load average: %s\n", load_average().c_str());
  const auto records = handler_records(app);
  std::vector<bool> audio;
  for (const auto& ev : media_events()) audio.push_back(is_audio(ev));
  std::size_t want = 0;
  for (const auto& r : records) want += r.size();
  std::printf("%zu events of %d peers (%d s of media), %.1f MB of records a run\n", records.size(), kPeers, kSeconds,
              static_cast<double>(want) / 1e6);
  std::size_t bytes = 0;
  (void)bare_cpu(records, bytes, nullptr);  // warm-up
  std::vector<double> bare, handled;
  for (int i = 0; i < kRounds; ++i) {
    std::size_t b = 0, h = 0;
    bare.push_back(bare_cpu(records, b, nullptr));
    handled.push_back(handler_cpu(app, h, nullptr));
    if (b != want || h != want) {
      std::fprintf(stderr, "bytes read: bare %zu, handler %zu, expected %zu\n", b, h, want);
      return 1;
    }
  }
  // The least of the rounds: a busy machine only ever adds to a thread's CPU time.
  const double bare_s = bench::percentile(bare, 0), handled_s = bench::percentile(handled, 0);
  std::printf("bare write()s:  %.1f ms CPU (least of %d, median %.1f ms)\n", bare_s * 1e3, kRounds,
              bench::percentile(bare, 0.5) * 1e3);
  std::printf("on_node_event:  %.1f ms CPU (least, median %.1f ms), %.0f events/s of CPU time\n", handled_s * 1e3,
              bench::percentile(handled, 0.5) * 1e3, static_cast<double>(records.size()) / handled_s);
  std::printf("ratio: %.2fx (goal <= 1.30x): %s\n", handled_s / bare_s, handled_s <= 1.3 * bare_s ? "met" : "MISSED");
  std::vector<double> bare_each, handled_each;
  bare_each.reserve(records.size());
  handled_each.reserve(records.size());
  (void)bare_cpu(records, bytes, &bare_each);
  (void)handler_cpu(app, bytes, &handled_each);
  const auto bare_audio = audio_only(bare_each, audio), handled_audio = audio_only(handled_each, audio);
  std::printf("per audio event: on_node_event median %.2f us, p99 %.2f us; bare write() median %.2f us, p99 %.2f us\n",
              bench::percentile(handled_audio, 0.5), bench::percentile(handled_audio, 0.99),
              bench::percentile(bare_audio, 0.5), bench::percentile(bare_audio, 0.99));
  return 0;
}
