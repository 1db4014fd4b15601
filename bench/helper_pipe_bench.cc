// helper_pipe_bench: the application's reading of the media helper's output.
//   A writer thread sends 20 s of media time as fast as it can into a pipe: 30 video records a
//   second of 150 KB and 50 audio records a second of 160 bytes, in capture order. The media
//   output thread (call::media_helper_pump, media forwarding on, no call node in the slot)
//   reads them; its CPU time is set against a bare loop of 1 MiB read()s over the same bytes
//   in the same run (goal ≤ 1.3×), the least of seven rounds each. Then the records once
//   more, each read and handled alone, for the CPU time one record takes (median and p99).
// The load average is printed with the figures: on a busy machine they are not comparable.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/call/helper.h"
#include "app/call/helper_record.h"
#include "app/call/pump.h"
#include "app/call/state.h"
#include "app/call/testing/recording_app.h"
#include "base/media_header.h"
#include "bench/figures.h"

namespace {

constexpr int kSeconds = 20;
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

// The records of 20 s, each encoded whole, in the order of their capture times.
std::vector<std::string> media_records() {
  std::vector<std::string> out;
  std::string data(kVideoBytes - base::kMediaHeaderSize, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  const std::string audio(kAudioBytes, 'a');
  int video = 0, sound = 0;
  const int videos = kSeconds * kVideoPerSecond, sounds = kSeconds * kAudioPerSecond;
  while (video < videos || sound < sounds) {
    // Due times in 1/150 s: a video frame every 5, an audio packet every 3.
    if (video < videos && (sound >= sounds || video * 5 <= sound * 3)) {
      const auto head = base::write_media_header(base::MediaHeader{
          .seq = static_cast<std::uint64_t>(video), .capture_us = static_cast<std::uint64_t>(video) * 33333,
          .key = video % 60 == 0, .width = 1280, .height = 720});
      const std::string_view head_bytes(reinterpret_cast<const char*>(head.data()), head.size());
      out.push_back(call::encode_record(call::kRecordVideo, {head_bytes, data}));
      ++video;
    } else {
      out.push_back(call::encode_record(call::kRecordAudio, {audio}));
      ++sound;
    }
  }
  return out;
}

// A pipe whose write end a thread fills with the records, one write() each, then closes.
struct Feed {
  int read_fd = -1;
  std::thread writer;
  explicit Feed(const std::vector<std::string>& records) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd = fds[0];
    writer = std::thread([w = fds[1], &records] {
      for (const auto& r : records) {
        std::size_t off = 0;
        while (off < r.size()) {
          const ssize_t n = ::write(w, r.data() + off, r.size() - off);
          if (n <= 0) std::abort();
          off += static_cast<std::size_t>(n);
        }
      }
      ::close(w);
    });
  }
  ~Feed() { writer.join(); }
};

double bare_read_cpu(const std::vector<std::string>& records, std::size_t& bytes) {
  Feed feed(records);
  double cpu = 0;
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    const double t0 = thread_cpu_s();
    for (;;) {
      const ssize_t n = ::read(feed.read_fd, buf.data(), buf.size());
      if (n <= 0) break;
      bytes += static_cast<std::size_t>(n);
    }
    cpu = thread_cpu_s() - t0;
    ::close(feed.read_fd);
  });
  reader.join();
  return cpu;
}

double pump_cpu(const std::vector<std::string>& records, const shell::AppHandle& app) {
  Feed feed(records);
  double cpu = 0;
  auto send_media = std::make_shared<std::atomic<bool>>(true);
  // A helper the slot does not hold: the pump's end reports nothing.
  auto own = std::make_shared<call::MediaHelper>();
  std::thread pump([&] {
    const double t0 = thread_cpu_s();
    call::media_helper_pump(app, send_media, feed.read_fd, std::make_shared<call::ReadySignal>(), own);
    cpu = thread_cpu_s() - t0;
  });
  pump.join();
  return cpu;
}

// Each record read and handled alone, as the pump does, timed one by one in the reading
// thread's CPU time (a wait for the writer is no handling).
std::vector<double> per_record_us(const std::vector<std::string>& records, const shell::AppHandle& app) {
  Feed feed(records);
  std::vector<double> us;
  us.reserve(records.size());
  call::HelperReader reader(feed.read_fd);
  call::RecordHandler handler(app, std::make_shared<std::atomic<bool>>(true), std::make_shared<call::ReadySignal>());
  for (;;) {
    const double t0 = thread_cpu_s();
    auto rec = reader.next();
    if (!rec || !*rec) break;
    handler.handle(**rec);
    us.push_back((thread_cpu_s() - t0) * 1e6);
  }
  ::close(feed.read_fd);
  return us;
}

}  // namespace

int main() {
  const auto records = media_records();
  auto log = std::make_shared<call::testing::EventLog>();
  const shell::AppHandle app(log);
  std::printf("load average: %s\n", load_average().c_str());
  std::printf("%zu records (%d s of media), ", records.size(), kSeconds);
  std::size_t bytes = 0;
  (void)bare_read_cpu(records, bytes);  // warm-up
  std::printf("%.1f MB a run\n", static_cast<double>(bytes) / 1e6);
  std::vector<double> bare, pumped;
  for (int i = 0; i < kRounds; ++i) {
    std::size_t b = 0;
    bare.push_back(bare_read_cpu(records, b));
    pumped.push_back(pump_cpu(records, app));
  }
  // The least of the rounds: a busy machine only ever adds to a thread's CPU time.
  const double bare_s = bench::percentile(bare, 0), pump_s = bench::percentile(pumped, 0);
  std::printf("bare 1 MiB read() loop: %.1f ms CPU (least of %d, median %.1f ms)\n", bare_s * 1e3, kRounds,
              bench::percentile(bare, 0.5) * 1e3);
  std::printf("media_helper_pump:      %.1f ms CPU (least, median %.1f ms), %.0f records/s of CPU time\n",
              pump_s * 1e3, bench::percentile(pumped, 0.5) * 1e3, static_cast<double>(records.size()) / pump_s);
  std::printf("ratio: %.2fx (goal <= 1.30x): %s\n", pump_s / bare_s, pump_s <= 1.3 * bare_s ? "met" : "MISSED");
  std::vector<double> video_us, audio_us;
  const auto each = per_record_us(records, app);
  for (std::size_t i = 0; i < each.size(); ++i) {
    (records[i][0] == call::kRecordVideo ? video_us : audio_us).push_back(each[i]);
  }
  std::printf("per record: median %.1f us, p99 %.1f us (video p99 %.1f us, audio p99 %.1f us)\n",
              bench::percentile(each, 0.5), bench::percentile(each, 0.99), bench::percentile(video_us, 0.99),
              bench::percentile(audio_us, 0.99));
  return 0;
}
