// share_bench: the share loop's own cost per frame.
//   share::run_with over an unpaced 1920×1080 source that always has a new picture, mf-sw,
//   records to /dev/null: the time from next_frame returning to the frame's record written,
//   against the bare Encoder::encode of the same pictures in the same run (goal ≤ 1.15×).
// Recorded only: vokra-screen's own source "fake:1920x1080" at 30 fps for 6 s: the fps and
// enc_ms of its stats events (goal fps ≥ 29.5 with enc_ms ≤ 25 on 2 cores).
// The load average is printed with the figures: on a busy machine they are not comparable.
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "screen-helper/capture/synthetic.h"
#include "screen-helper/codec/select.h"
#include "screen-helper/share/run.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kPictures = 60;
constexpr int kFrames = 180;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::vector<capture::CapturedFrame> pictures() {
  std::vector<capture::CapturedFrame> out;
  for (int i = 0; i < kPictures; ++i) {
    capture::CapturedFrame f;
    f.data = capture::synthetic::draw(i / 30.0, kW, kH);
    f.width = kW;
    f.height = kH;
    f.stride = kW * 4;
    f.format = capture::CaptureFormat::bgra;
    out.push_back(std::move(f));
  }
  return out;
}

// Always a new picture at once, and the time spent handing it over counted apart. The monotonic
// clock the loop sees jumps a second at every picture, so every picture is due.
class UnpacedSource final : public capture::CaptureSource {
 public:
  UnpacedSource(const std::vector<capture::CapturedFrame>& pics, share::CommandChannel& commands,
                Clock::duration& skew, Clock::duration& inside)
      : pics_(pics), commands_(commands), skew_(skew), inside_(inside) {}
  std::string kind() const override { return "monitor"; }
  base::Result<std::optional<capture::CapturedFrame>> next_frame(std::chrono::nanoseconds) override {
    const auto begin = Clock::now();
    capture::CapturedFrame f = pics_[n_ % pics_.size()];
    if (++n_ == kFrames) commands_.try_send(share::Stop{});
    skew_ += std::chrono::seconds(1);
    inside_ += Clock::now() - begin;
    return f;
  }
  // Never asked: every turn has a new picture.
  base::Result<std::optional<capture::CapturedFrame>> current_frame() override {
    return pics_[n_ % pics_.size()];
  }
  bool is_ended() const override { return false; }
  std::optional<capture::ScreenRect> area() const override { return std::nullopt; }

 private:
  const std::vector<capture::CapturedFrame>& pics_;
  share::CommandChannel& commands_;
  Clock::duration& skew_;
  Clock::duration& inside_;
  std::size_t n_ = 0;
};

codec::EncodeParams params() {
  return {.width = kW, .height = kH, .fps = 60, .kbps = 3000, .prefer_hardware = true,
          .camera = false};
}

// Milliseconds per frame of the loop, next_frame's own time left out.
double loop_ms(const std::vector<capture::CapturedFrame>& pics) {
  auto commands = std::make_shared<share::CommandChannel>();
  Clock::duration skew{}, inside{};
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  helper_pipe::Output out(null_fd);
  share::ShareDeps deps{
      .open_source = [&](const std::string&) -> base::Result<std::unique_ptr<capture::CaptureSource>> {
        return std::make_unique<UnpacedSource>(pics, *commands, skew, inside);
      },
      .open_encoder = [](const codec::EncodeParams& p) { return codec::open_encoder(p); },
      .start_border = [](const capture::ScreenRect&) { return base::Result<void>(); },
      .now = [&] { return Clock::now() + skew; },
      .out = out,
      .start_commands = [&] { return commands; },
  };
  entry::ShareOptions options{.source = "bench", .fps = 60, .kbps = 3000, .max_width = kW,
                              .max_height = kH, .border = false};
  const auto begin = Clock::now();
  auto r = share::run_with(options, deps);
  const auto total = Clock::now() - begin;
  ::close(null_fd);
  if (!r) {
    std::fprintf(stderr, "share: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  // One picture waited for before the loop and kFrames − 1 in it, every one encoded.
  return std::chrono::duration<double, std::milli>(total - inside).count() / kFrames;
}

double bare_ms(const std::vector<capture::CapturedFrame>& pics) {
  auto enc = codec::open_encoder(params());
  if (!enc) std::exit(1);
  const auto begin = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const auto& f = pics[i % pics.size()];
    codec::VideoImage image{.pixels = f.data, .width = kW, .height = kH, .stride = kW * 4,
                            .layout = codec::PixelLayout::bgra};
    if (!(*enc)->encode(image, i == 0)) std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / kFrames;
}

// The real synthetic source at 30 fps for 6 s: the stats events' fps and enc_ms.
void paced_run() {
  const int fd = ::memfd_create("share_bench", 0);
  helper_pipe::Output out(fd);
  auto commands = std::make_shared<share::CommandChannel>();
  share::ShareDeps deps = share::ShareDeps::real();
  share::ShareDeps paced{.open_source = deps.open_source, .open_encoder = deps.open_encoder,
                         .start_border = deps.start_border, .now = deps.now,
                         .out = out,
                         .start_commands = [&] { return commands; }};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    commands->try_send(share::Stop{});
  });
  auto r = share::run_with(
      {.source = "fake:1920x1080", .fps = 30, .kbps = 3000, .max_width = kW, .max_height = kH,
       .border = false},
      paced);
  stopper.join();
  if (!r) std::exit(1);
  std::vector<std::uint8_t> all(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  if (::pread(fd, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) std::exit(1);
  ::close(fd);
  for (std::size_t i = 0; i + 5 <= all.size();) {
    const std::uint32_t len = (std::uint32_t(all[i + 1]) << 24) | (std::uint32_t(all[i + 2]) << 16) |
                              (std::uint32_t(all[i + 3]) << 8) | all[i + 4];
    if (all[i] == 2) {
      const std::string text(all.begin() + i + 5, all.begin() + i + 5 + len);
      if (text.find(R"("ev":"stats")") != std::string::npos) std::printf("  %s\n", text.c_str());
    }
    i += 5 + len;
  }
}

}  // namespace

int main() {
  std::printf("load average before: %s\n", load_average().c_str());
  const auto pics = pictures();
  double best_loop = 1e9, best_bare = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_bare = std::min(best_bare, bare_ms(pics));
    best_loop = std::min(best_loop, loop_ms(pics));
  }
  std::printf("share loop %.2f ms/frame, bare Encoder::encode %.2f ms/frame: %.3fx (goal <= 1.15x)\n",
              best_loop, best_bare, best_loop / best_bare);
  std::printf("fake:1920x1080 at 30 fps, 6 s (goal fps >= 29.5, enc_ms <= 25 on 2 cores):\n");
  paced_run();
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
