// The share loop through scripted doubles: a source and an encoder driven by a fake monotonic
// clock, the records read back from a memory file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/media_header.h"
#include "screen-helper/share/run.h"

namespace share {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using capture::CapturedFrame;

struct Record {
  std::uint8_t kind;
  std::vector<std::uint8_t> payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
  base::MediaHeader header() const { return *base::read_media_header(payload); }
};

CapturedFrame picture(std::uint32_t w, std::uint32_t h, std::uint64_t capture_us = 1,
                      std::uint8_t fill = 7) {
  CapturedFrame f;
  f.data = std::vector<std::uint8_t>(std::size_t(w) * h * 4, fill);
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  f.capture_us = capture_us;
  f.format = capture::CaptureFormat::bgrx;
  return f;
}

struct Harness;

// Each call runs the test's step with the call's number; without one it waits out the timeout.
// Like a desktop source it keeps its last picture, which current_frame gives stamped with the
// wall clock, and it counts the calls made while a picture it handed out is still held.
class ScriptedSource final : public capture::CaptureSource {
 public:
  explicit ScriptedSource(Harness& h) : h_(h) {}
  std::string kind() const override { return "window"; }
  base::Result<std::optional<CapturedFrame>> next_frame(std::chrono::nanoseconds timeout) override;
  base::Result<std::optional<CapturedFrame>> current_frame() override;
  bool is_ended() const override;
  std::optional<capture::ScreenRect> area() const override { return std::nullopt; }

 private:
  void note_call();
  base::Result<std::optional<CapturedFrame>> hand_out(base::Result<std::optional<CapturedFrame>> r);

  Harness& h_;
  std::optional<CapturedFrame> last_;
  std::weak_ptr<const void> handed_;
};

struct Encode {
  Clock::time_point at;
  std::uint32_t width, height, stride;
  codec::PixelLayout layout;
  bool force_key;
  std::vector<std::uint8_t> pixels;
};

class FakeEncoder final : public codec::Encoder {
 public:
  explicit FakeEncoder(Harness& h) : h_(h) {}
  std::string name() const override { return "fake-enc"; }
  bool is_hardware() const override { return false; }
  base::Result<std::optional<codec::EncodedFrame>> encode(const codec::VideoImage& image,
                                                          bool force_key) override;
  void set_bitrate(std::uint32_t kbps) override;

 private:
  Harness& h_;
};

struct Harness {
  Clock::time_point now = Clock::time_point(500s);
  std::uint64_t wall = 9'000'000;
  int source_calls = 0;
  int current_calls = 0;
  int captures_while_held = 0;
  bool ended = false;
  std::function<std::optional<base::Result<std::optional<CapturedFrame>>>(int call,
                                                                          Clock::duration timeout)>
      step;
  // Replaces current_frame's answer when it gives one.
  std::function<std::optional<base::Result<std::optional<CapturedFrame>>>()> current_step;
  // Each wait of the loop for a command, with the wait's number; it moves the clock itself.
  // Without one a queued command is taken at once, else the whole timeout passes.
  std::function<std::optional<ShareCommand>(int wait, Clock::duration timeout)> wait_step;
  int waits = 0;
  // Called with the encode's number; nothing means an access unit marked as asked.
  std::function<std::optional<base::Result<std::optional<codec::EncodedFrame>>>(int)> encode_step;
  std::vector<Encode> encodes;
  std::vector<codec::EncodeParams> opens;
  std::vector<std::uint32_t> bitrates;
  std::vector<Clock::time_point> bitrate_times;
  std::optional<base::Error> open_source_error;
  std::shared_ptr<CommandChannel> commands = std::make_shared<CommandChannel>();
  entry::ShareOptions options{.source = "scripted", .fps = 30, .kbps = 3000, .max_width = 1920,
                              .max_height = 1080, .border = false};
  int memfd = ::memfd_create("share-records", 0);
  helper_pipe::Output out{memfd};

  ~Harness() { ::close(memfd); }

  base::Result<void> run() {
    ShareDeps deps{
        .open_source =
            [this](const std::string&) -> base::Result<std::unique_ptr<capture::CaptureSource>> {
          if (open_source_error) return base::fail(*open_source_error);
          return std::make_unique<ScriptedSource>(*this);
        },
        .open_encoder =
            [this](const codec::EncodeParams& p)
            -> base::Result<std::unique_ptr<codec::Encoder>> {
          opens.push_back(p);
          return std::make_unique<FakeEncoder>(*this);
        },
        .start_border = [](const capture::ScreenRect&) { return base::Result<void>(); },
        .now = [this] { return now; },
        .out = out,
        .start_commands = [this] { return commands; },
        .wait_command =
            [this](CommandChannel& channel, Clock::duration timeout) -> std::optional<ShareCommand> {
          const int n = waits++;
          if (wait_step) return wait_step(n, timeout);
          if (auto command = channel.try_receive()) return command;
          now += timeout;
          return std::nullopt;
        },
    };
    auto r = run_with(options, deps);
    // The loop lets go of every picture before it asks the source for another.
    EXPECT_EQ(captures_while_held, 0);
    return r;
  }

  std::vector<Record> records() const {
    std::vector<std::uint8_t> all;
    std::uint8_t buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(memfd, buf, sizeof buf, at);
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
      at += n;
    }
    std::vector<Record> out;
    for (std::size_t i = 0; i + 5 <= all.size();) {
      const std::uint32_t len = (std::uint32_t(all[i + 1]) << 24) | (std::uint32_t(all[i + 2]) << 16) |
                                (std::uint32_t(all[i + 3]) << 8) | all[i + 4];
      out.push_back({all[i], std::vector<std::uint8_t>(all.begin() + i + 5,
                                                       all.begin() + i + 5 + len)});
      i += 5 + len;
    }
    return out;
  }
  std::vector<Record> frames() const {
    std::vector<Record> v;
    for (auto& r : records())
      if (r.kind == 1) v.push_back(r);
    return v;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> v;
    for (auto& r : records())
      if (r.kind == 2) v.push_back(r.text());
    return v;
  }
};

void ScriptedSource::note_call() {
  if (!handed_.expired()) ++h_.captures_while_held;
}

// Hands the picture out behind a token of its own, whose life tells whether it is still held.
base::Result<std::optional<CapturedFrame>> ScriptedSource::hand_out(
    base::Result<std::optional<CapturedFrame>> r) {
  if (r && *r) {
    last_ = **r;
    auto token = std::make_shared<codec::PlaneBytes>((*r)->data);
    (*r)->data = codec::PlaneBytes(token, token->span());
    handed_ = token;
  }
  return r;
}

base::Result<std::optional<CapturedFrame>> ScriptedSource::next_frame(
    std::chrono::nanoseconds timeout) {
  note_call();
  const int call = h_.source_calls++;
  if (h_.step) {
    if (auto r = h_.step(call, timeout)) return hand_out(std::move(*r));
  }
  h_.now += timeout;
  return std::optional<CapturedFrame>();
}

base::Result<std::optional<CapturedFrame>> ScriptedSource::current_frame() {
  note_call();
  ++h_.current_calls;
  if (h_.current_step) {
    if (auto r = h_.current_step()) return hand_out(std::move(*r));
  }
  if (!last_) return std::optional<CapturedFrame>();
  CapturedFrame now = *last_;
  now.capture_us = h_.wall;
  return hand_out(std::optional<CapturedFrame>(std::move(now)));
}
bool ScriptedSource::is_ended() const { return h_.ended; }

base::Result<std::optional<codec::EncodedFrame>> FakeEncoder::encode(
    const codec::VideoImage& image, bool force_key) {
  const int n = static_cast<int>(h_.encodes.size());
  h_.encodes.push_back({h_.now, image.width, image.height, image.stride, image.layout, force_key,
                        std::vector<std::uint8_t>(image.pixels.begin(), image.pixels.end())});
  if (h_.encode_step) {
    if (auto r = h_.encode_step(n)) return std::move(*r);
  }
  return codec::EncodedFrame{.data = std::vector<std::uint8_t>(100, 1), .key = force_key};
}
void FakeEncoder::set_bitrate(std::uint32_t kbps) {
  h_.bitrates.push_back(kbps);
  h_.bitrate_times.push_back(h_.now);
}

// A source with a new picture on every call, each call taking its whole timeout.
auto always(std::uint32_t w, std::uint32_t h, Harness& hs) {
  return [w, h, &hs](int, Clock::duration timeout)
             -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    hs.now += timeout;
    return std::optional<CapturedFrame>(picture(w, h, hs.wall));
  };
}

// The times at which the encoder was called, as microseconds after the first call.
std::vector<long> encode_offsets(const Harness& h) {
  std::vector<long> v;
  for (const auto& e : h.encodes)
    v.push_back(std::chrono::duration_cast<std::chrono::microseconds>(e.at - h.encodes[0].at)
                    .count());
  return v;
}

std::string last_event(const Harness& h) {
  auto ev = h.events();
  return ev.empty() ? "" : ev.back();
}

TEST(ShareLoopTest, StopDuringTheFirstPictureWaitGivesReadyThenStop) {
  Harness h;
  h.commands->try_send(Stop{});
  h.step = always(64, 32, h);
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.events(),
            (std::vector<std::string>{
                R"({"area":null,"border":false,"encoder":"fake-enc","ev":"ready","h":32,"hw":false,"source":"window","src_h":32,"src_w":64,"w":64})",
                R"({"ev":"stopped","why":"stop"})"}));
  EXPECT_TRUE(h.encodes.empty());
  EXPECT_TRUE(h.commands->closed());
}

TEST(ShareLoopTest, CommandsAfterStopInTheSameBatchStillApply) {
  Harness h;
  h.commands->try_send(Stop{});
  h.commands->try_send(Bitrate{100});
  h.step = always(64, 32, h);
  ASSERT_TRUE(h.run());
  ASSERT_EQ(h.opens.size(), 2u);
  EXPECT_EQ(h.opens[1].fps, 12u);
  EXPECT_EQ(h.opens[1].kbps, 150u);
  EXPECT_EQ(h.bitrates, std::vector<std::uint32_t>{150});
  EXPECT_EQ(last_event(h), R"({"ev":"stopped","why":"stop"})");
}

TEST(ShareLoopTest, BitrateChangesReopenOnlyWhenTheRateChanges) {
  Harness h;
  h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    if (call == 3) h.commands->try_send(Bitrate{800});   // 20 fps: re-open
    if (call == 6) h.commands->try_send(Bitrate{1000});  // still 20: no re-open
    if (call == 9) h.commands->try_send(Bitrate{});      // 2000: back to 30
    if (call == 12) h.commands->try_send(Stop{});
    return always(64, 32, h)(call, t);
  };
  ASSERT_TRUE(h.run());
  ASSERT_EQ(h.opens.size(), 3u);
  EXPECT_EQ(h.opens[1].fps, 20u);
  EXPECT_EQ(h.opens[1].kbps, 800u);
  EXPECT_EQ(h.opens[2].fps, 30u);
  EXPECT_EQ(h.opens[2].kbps, 2000u);
  EXPECT_EQ(h.bitrates, (std::vector<std::uint32_t>{800, 1000, 2000}));
}

TEST(ShareLoopTest, KeyOnAStillScreenSendsTheSourcesCurrentPictureOnce) {
  Harness h;
  h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    if (call == 0) return std::optional<CapturedFrame>(picture(64, 32, 111));
    if (call == 20) {
      h.wall = 4242;
      h.commands->try_send(Key{});
    }
    if (call == 40) h.commands->try_send(Stop{});
    h.now += t;
    return std::optional<CapturedFrame>();
  };
  ASSERT_TRUE(h.run());
  const auto frames = h.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].header().capture_us, 111u);
  EXPECT_EQ(frames[1].header().capture_us, 4242u);
  EXPECT_EQ(frames[1].header().seq, 1u);
  EXPECT_TRUE(frames[1].header().key);
  EXPECT_TRUE(h.encodes[1].force_key);
  EXPECT_EQ(h.current_calls, 1);
  EXPECT_EQ(h.encodes[1].pixels, h.encodes[0].pixels);
  // Without output the screen stayed still: no stats were sent.
  for (const auto& ev : h.events()) EXPECT_EQ(ev.find("stats"), std::string::npos) << ev;
}

// A minimised window: a key request finds no picture to show and is answered by the next one.
TEST(ShareLoopTest, AKeyWithNoPictureToShowGoesWithTheNextPicture) {
  Harness h;
  bool shown = true;
  h.current_step = [&]() -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    if (!shown) return std::optional<CapturedFrame>();
    return std::nullopt;
  };
  h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    h.now += t;
    if (call == 0) return std::optional<CapturedFrame>(picture(64, 32, 111));
    if (call == 10) {
      shown = false;
      h.commands->try_send(Key{});
    }
    if (call == 30) {
      shown = true;
      return std::optional<CapturedFrame>(picture(64, 32, 333, 9));
    }
    if (call == 40) h.commands->try_send(Stop{});
    return std::optional<CapturedFrame>();
  };
  ASSERT_TRUE(h.run());
  const auto frames = h.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].header().capture_us, 333u);
  EXPECT_TRUE(frames[1].header().key);
  EXPECT_EQ(h.encodes[1].pixels[0], 9);
  // Asked at every due turn while the request was open, never once it was answered.
  EXPECT_GE(h.current_calls, 15);
  EXPECT_LE(h.current_calls, 21);
}

// Pictures that come early are each sent at their due time, in order; the loop waits on the
// commands meanwhile, so that a command in the middle of a wait is taken at once.
TEST(ShareLoopTest, EarlyPicturesGoOutAtTheirDueTimesAndCommandsAreTakenMeanwhile) {
  Harness h;
  h.options.fps = 10;  // 100 ms apart
  h.step = [&](int call, Clock::duration) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    h.now += 10ms;
    return std::optional<CapturedFrame>(
        picture(64, 32, 1000 + static_cast<std::uint64_t>(call), static_cast<std::uint8_t>(call)));
  };
  h.wait_step = [&](int wait, Clock::duration timeout) -> std::optional<ShareCommand> {
    if (wait == 2) {
      h.now += 30ms;
      return Bitrate{800};
    }
    if (wait == 5) {
      h.now += 20ms;
      return Stop{};
    }
    h.now += timeout;
    return std::nullopt;
  };
  ASSERT_TRUE(h.run());
  EXPECT_EQ(encode_offsets(h), (std::vector<long>{0, 100000, 200000, 300000, 400000}));
  for (std::size_t i = 0; i < h.encodes.size(); ++i) EXPECT_EQ(h.encodes[i].pixels[0], i);
  EXPECT_EQ(h.source_calls, 6);
  // The bit rate came 240 ms after the first frame, 30 ms into the wait before the fourth.
  ASSERT_EQ(h.bitrate_times.size(), 1u);
  EXPECT_EQ(h.bitrate_times[0] - h.encodes[0].at, 240ms);
  // The stop ended the share 20 ms into a wait, not at the held picture's due time.
  EXPECT_EQ(h.now - h.encodes[0].at, 430ms);
  EXPECT_EQ(last_event(h), R"({"ev":"stopped","why":"stop"})");
}

TEST(ShareLoopTest, PauseDropsAKeyRequestAndResumingAsksForOne) {
  Harness h;
  h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    if (call == 3) {
      h.commands->try_send(Key{});
      h.commands->try_send(Pause{true});
    }
    if (call == 4) h.commands->try_send(Key{});  // dropped by the next pause of the same batch
    if (call == 4) h.commands->try_send(Pause{true});
    if (call == 20) h.commands->try_send(Pause{false});
    if (call == 24) h.commands->try_send(Stop{});
    return always(64, 32, h)(call, t);
  };
  ASSERT_TRUE(h.run());
  ASSERT_GE(h.encodes.size(), 4u);
  // Frames made before the pause (the first is the key), none while paused, then a key.
  int keys_after_first = 0;
  for (std::size_t i = 1; i < h.encodes.size(); ++i) keys_after_first += h.encodes[i].force_key;
  EXPECT_EQ(keys_after_first, 1);
  // The pause covered calls 4..20, sixteen intervals with nothing encoded.
  bool gap = false;
  for (std::size_t i = 1; i < h.encodes.size(); ++i) {
    if (h.encodes[i].at - h.encodes[i - 1].at > 400ms) {
      gap = true;
      EXPECT_TRUE(h.encodes[i].force_key);
    }
  }
  EXPECT_TRUE(gap);
}

TEST(ShareLoopTest, NoOutputKeepsTheSequenceAndTheKeyRequest) {
  Harness h;
  h.encode_step = [](int n) -> std::optional<base::Result<std::optional<codec::EncodedFrame>>> {
    if (n == 0) return std::optional<codec::EncodedFrame>();
    return std::nullopt;
  };
  h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    if (call == 5) h.commands->try_send(Stop{});
    return always(64, 32, h)(call, t);
  };
  ASSERT_TRUE(h.run());
  ASSERT_GE(h.encodes.size(), 3u);
  EXPECT_TRUE(h.encodes[0].force_key);
  EXPECT_TRUE(h.encodes[1].force_key);
  EXPECT_FALSE(h.encodes[2].force_key);
  const auto frames = h.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].header().seq, 0u);
  EXPECT_TRUE(frames[0].header().key);
}

TEST(ShareLoopTest, ASizeChangeReopensAndTheNextFrameIsAKeyOfTheNewSize) {
  Harness h;
  h.options.max_width = 320;
  h.options.max_height = 180;
  h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    if (call == 80) h.commands->try_send(Stop{});
    return always(call < 10 ? 160 : 400, call < 10 ? 90 : 200, h)(call, t);
  };
  ASSERT_TRUE(h.run());
  ASSERT_EQ(h.opens.size(), 2u);
  EXPECT_EQ(h.opens[1].width, 320u);
  EXPECT_EQ(h.opens[1].height, 160u);
  const auto frames = h.frames();
  std::size_t first_big = 0;
  while (first_big < frames.size() && frames[first_big].header().width == 160) ++first_big;
  ASSERT_LT(first_big, frames.size());
  EXPECT_TRUE(frames[first_big].header().key);
  EXPECT_EQ(frames[first_big].header().height, 160u);
  EXPECT_EQ(frames[first_big].header().seq, first_big);
  // The bilinear path: the encoder got the scaling buffer.
  EXPECT_EQ(h.encodes[first_big].width, 320u);
  EXPECT_EQ(h.encodes[first_big].stride, 320u * 4);
  const auto events = h.events();
  bool big_stats = false;
  for (const auto& ev : events)
    big_stats |= ev.find(R"("ev":"stats","fps")") != std::string::npos &&
                 ev.find(R"("w":320)") != std::string::npos;
  EXPECT_TRUE(big_stats);
}

TEST(ShareLoopTest, TwiceTheMaximumIsHalvedIntoTheScalingBuffer) {
  Harness h;
  h.options.max_width = 320;
  h.options.max_height = 180;
  h.step = [&](int, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    CapturedFrame f = picture(640, 360, 5, 0);
    // One 2×2 block of 10, 20, 30, 41 in every byte: its mean rounds to 25.
    const std::uint8_t block[4] = {10, 20, 30, 41};
    std::vector<std::uint8_t> bytes(f.data.begin(), f.data.end());
    for (int i = 0; i < 4; ++i)
      for (int c = 0; c < 4; ++c) bytes[(i / 2) * f.stride + (i % 2) * 4 + c] = block[i];
    f.data = std::move(bytes);
    f.format = capture::CaptureFormat::bgra;
    h.now += t;
    return std::optional<CapturedFrame>(std::move(f));
  };
  h.encode_step = [&](int) -> std::optional<base::Result<std::optional<codec::EncodedFrame>>> {
    h.commands->try_send(Stop{});
    return std::nullopt;
  };
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.encodes.empty());
  const Encode& e = h.encodes[0];
  EXPECT_EQ(e.width, 320u);
  EXPECT_EQ(e.height, 180u);
  EXPECT_EQ(e.stride, 320u * 4);
  EXPECT_EQ(e.layout, codec::PixelLayout::bgra);
  ASSERT_EQ(e.pixels.size(), 320u * 180 * 4);
  EXPECT_EQ(e.pixels[0], 25);
  EXPECT_EQ(e.pixels[4], 0);
}

TEST(ShareLoopTest, FailuresEndTheShareWithTheirError) {
  {  // next_frame while waiting: no event at all
    Harness h;
    h.step = [](int, Clock::duration) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
      return base::Result<std::optional<CapturedFrame>>(base::fail(base::Error("captura rota")));
    };
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "captura rota");
    EXPECT_TRUE(h.events().empty());
  }
  {  // next_frame in the loop
    Harness h;
    h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
      if (call == 3)
        return base::Result<std::optional<CapturedFrame>>(base::fail(base::Error("captura rota")));
      return always(64, 32, h)(call, t);
    };
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "captura rota");
    EXPECT_NE(last_event(h).find(R"("ev":"ready")"), std::string::npos);
  }
  {  // encode
    Harness h;
    h.step = always(64, 32, h);
    h.encode_step = [](int) -> std::optional<base::Result<std::optional<codec::EncodedFrame>>> {
      return base::Result<std::optional<codec::EncodedFrame>>(base::fail(base::Error("códec roto")));
    };
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "códec roto");
    EXPECT_NE(last_event(h).find(R"("ev":"ready")"), std::string::npos);
    EXPECT_TRUE(h.frames().empty());
  }
  {  // source resolution: its whole text as the error event
    Harness h;
    h.open_source_error = base::Error::wrap("fuente rota", base::Error("motivo"));
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(h.events(), std::vector<std::string>{R"({"ev":"error","msg":"fuente rota: motivo"})"});
  }
}

TEST(ShareLoopTest, CancelledResolutionEndsQuietly) {
  Harness h;
  h.open_source_error = base::Error("cancelado", base::ErrorKind::cancelled);
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.events(), std::vector<std::string>{R"({"ev":"cancelled"})"});
}

TEST(ShareLoopTest, PacingFromTheFrameRate) {
  Harness h;
  h.options.fps = 0;
  h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    if (call == 8) h.commands->try_send(Stop{});
    return always(64, 32, h)(call, t);
  };
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.opens[0].fps, 5u);
  const auto at = encode_offsets(h);
  ASSERT_GE(at.size(), 3u);
  EXPECT_EQ(at[1], 200000);
  EXPECT_EQ(at[2], 400000);
}

TEST(ShareLoopTest, AStallMakesNothingUp) {
  Harness h;
  h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    if (call == 2) h.now += 100ms;  // the capture of the third frame stalls
    if (call == 10) h.commands->try_send(Stop{});
    return always(64, 32, h)(call, t);
  };
  ASSERT_TRUE(h.run());
  const auto at = encode_offsets(h);
  ASSERT_GE(at.size(), 5u);
  EXPECT_EQ(at[1], 33333);
  // The stalled call returns 100 ms and 33333 µs after the first frame: one frame then, and the
  // next one a whole interval later.
  EXPECT_EQ(at[2], 33333 + 33333 + 100000);
  EXPECT_EQ(at[3], at[2] + 33333);
}

TEST(ShareLoopTest, NoFirstPicture) {
  {
    Harness h;  // nothing for ten seconds
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.events(), std::vector<std::string>{R"({"ev":"error","msg":"sin imagen"})"});
    EXPECT_EQ(h.source_calls, 50);
    EXPECT_TRUE(h.opens.empty());
  }
  {
    Harness h;
    h.ended = true;
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.events(), std::vector<std::string>{R"({"ev":"error","msg":"sin imagen"})"});
    EXPECT_EQ(h.source_calls, 1);
  }
}

TEST(ShareLoopTest, StatsAndTheSourceEnding) {
  Harness h;
  h.encode_step = [&](int) -> std::optional<base::Result<std::optional<codec::EncodedFrame>>> {
    h.now += 2ms;  // encoding takes 2 ms
    return std::nullopt;
  };
  h.step = [&](int call, Clock::duration t) -> std::optional<base::Result<std::optional<CapturedFrame>>> {
    if (call == 40) h.ended = true;
    return always(64, 32, h)(call, t);
  };
  ASSERT_TRUE(h.run());
  const auto events = h.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), R"({"ev":"stopped","why":"source_ended"})");
  // 31 frames of 100 bytes in the first window: 30 a second at 33333 µs plus the one at 0.
  const std::string& stats = events[1];
  EXPECT_EQ(stats.rfind(R"({"enc_ms":2.0,"ev":"stats","fps":)", 0), 0u) << stats;
  EXPECT_NE(stats.find(R"("h":32,"kbps":24,"target_kbps":3000,"w":64})"), std::string::npos)
      << stats;
}

}  // namespace
}  // namespace share
