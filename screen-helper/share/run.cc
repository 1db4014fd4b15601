#include "screen-helper/share/run.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "base/media_header.h"
#include "screen-helper/capture/synthetic.h"
#include "screen-helper/capture/windows.h"
#include "screen-helper/codec/select.h"
#include "screen-helper/pipe/record.h"
#include "screen-helper/scale/scale.h"
#include "screen-helper/share/border.h"
#include "screen-helper/share/send_event.h"

namespace share {
namespace {

using Clock = ShareDeps::Clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMinKbps = 150;
constexpr auto kFirstPictureWait = 10s;
constexpr auto kFirstPicturePoll = 200ms;
constexpr auto kStatsWindow = 1s;

// The capture formats keep their byte order in the encoder's layouts.
codec::PixelLayout layout_of(capture::CaptureFormat format) {
  switch (format) {
    case capture::CaptureFormat::bgra: return codec::PixelLayout::bgra;
    case capture::CaptureFormat::rgba: return codec::PixelLayout::rgba;
    case capture::CaptureFormat::bgrx: return codec::PixelLayout::bgrx;
    case capture::CaptureFormat::rgbx: return codec::PixelLayout::rgbx;
  }
  return codec::PixelLayout::bgrx;
}

json::Value event(const char* name) {
  json::Value ev = json::Value::object();
  ev.set("ev", name);
  return ev;
}

json::Value fraction(double v) {
  return std::isfinite(v) ? json::Value(json::Number::from_f64(v)) : json::Value(nullptr);
}

json::Value area_json(const std::optional<capture::ScreenRect>& area) {
  if (!area) return nullptr;
  json::Value a = json::Value::object();
  a.set("h", area->h);
  a.set("w", area->w);
  a.set("x", area->x);
  a.set("y", area->y);
  return a;
}

codec::EncodeParams params(scale::Size size, std::uint32_t fps, std::uint32_t kbps) {
  return codec::EncodeParams{.width = size.width, .height = size.height, .fps = fps,
                             .kbps = kbps, .prefer_hardware = true, .camera = false};
}

// The loop's statistics window.
struct Window {
  Clock::time_point start;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  Clock::duration encoding{};
};

// Closes the command channel however the share ends, so the reader stops at its next command.
struct ChannelCloser {
  std::shared_ptr<CommandChannel> channel;
  ~ChannelCloser() {
    if (channel) channel->close();
  }
};

class Share {
 public:
  Share(const entry::ShareOptions& options, ShareDeps& deps) : options_(options), deps_(deps) {}

  base::Result<void> run() {
    auto opened = deps_.open_source(options_.source);
    if (!opened) {
      if (opened.error().kind() == base::ErrorKind::cancelled) {
        send(event("cancelled"));
        return {};
      }
      json::Value ev = event("error");
      ev.set("msg", opened.error().display());
      send(ev);
      return base::fail(std::move(opened).error());
    }
    source_ = std::move(*opened);
    commands_ = deps_.start_commands();
    ChannelCloser closer{commands_};

    auto first = first_picture();
    if (!first) return base::fail(std::move(first).error());
    if (!*first) {
      json::Value ev = event("error");
      ev.set("msg", "sin imagen");
      send(ev);
      return {};
    }
    if (auto started = start(std::move(**first)); !started) return started;
    return loop();
  }

 private:
  void send(const json::Value& ev) { send_event(ev, deps_.out); }

  // Commands wait in the channel meanwhile: none is taken before the loop's first turn.
  base::Result<std::optional<capture::CapturedFrame>> first_picture() {
    const auto begin = deps_.now();
    while (std::chrono::duration_cast<std::chrono::seconds>(deps_.now() - begin) <
           kFirstPictureWait) {
      auto frame = source_->next_frame(kFirstPicturePoll);
      if (!frame) return base::fail(std::move(frame).error());
      if (*frame) return std::move(*frame);
      if (source_->is_ended()) break;
    }
    return std::optional<capture::CapturedFrame>();
  }

  base::Result<void> start(capture::CapturedFrame first) {
    bool border = false;
    if (options_.border) {
      if (auto area = source_->area()) border = deps_.start_border(*area).has_value();
    }
    base_rate_ = base_rate(options_.fps);
    rate_ = base_rate_;
    target_ = start_kbps(options_.kbps);
    size_ = scale::fit_size(first.width, first.height, options_.max_width, options_.max_height);
    auto encoder = deps_.open_encoder(params(size_, rate_, target_));
    if (!encoder) return base::fail(std::move(encoder).error());
    encoder_ = std::move(*encoder);

    json::Value ready = event("ready");
    ready.set("area", area_json(source_->area()));
    ready.set("border", border);
    ready.set("encoder", encoder_->name());
    ready.set("h", size_.height);
    ready.set("hw", encoder_->is_hardware());
    ready.set("source", source_->kind());
    ready.set("src_h", first.height);
    ready.set("src_w", first.width);
    ready.set("w", size_.width);
    send(ready);

    window_.start = deps_.now();
    due_ = window_.start;
    key_ = true;
    paused_ = false;
    pending_ = std::move(first);
    return {};
  }

  base::Result<void> reopen(scale::Size size, std::uint32_t rate) {
    auto encoder = deps_.open_encoder(params(size, rate, target_));
    if (!encoder) return base::fail(std::move(encoder).error());
    encoder_ = std::move(*encoder);
    key_ = true;
    return {};
  }

  // Applies one command; a Stop is noted and ends the share once the batch it came in is applied.
  base::Result<void> apply(const ShareCommand& command) {
    if (std::holds_alternative<Key>(command)) {
      key_ = true;
    } else if (const auto* bitrate = std::get_if<Bitrate>(&command)) {
      target_ = std::max(bitrate->kbps, kMinKbps);
      encoder_->set_bitrate(target_);
      const std::uint32_t rate = rate_for_kbps(base_rate_, bitrate->kbps);
      if (rate != rate_) {
        if (auto r = reopen(size_, rate); !r) return r;
        rate_ = rate;
      }
    } else if (const auto* pause = std::get_if<Pause>(&command)) {
      paused_ = pause->on;
      key_ = !pause->on;
    } else {
      stop_ = true;  // the commands after it in this batch still count
    }
    return {};
  }

  // Applies every queued command.
  base::Result<void> drain() {
    while (auto command = commands_->try_receive()) {
      if (auto r = apply(*command); !r) return r;
    }
    return {};
  }

  base::Result<void> loop() {
    for (;;) {
      if (auto r = drain(); !r) return r;
      if (stop_) return finish("stop");
      if (source_->is_ended()) return finish("source_ended");

      auto now = deps_.now();
      if (pending_ && now < due_) {
        // A picture came before its time. The source is not asked for the next one while this
        // one is held: a desktop source never grabs into a picture still held, so that grab
        // would go into another buffer, one that has gone cold in the caches since it was last
        // written, and cost a good part more than grabbing into the one just let go. Nor is
        // the picture let go to be captured afresh at its time: on a screen that keeps
        // changing that is two grabs a frame. Waiting on the commands keeps them answered at
        // once; a change made meanwhile stays with the source and comes with its next picture.
        if (auto command = deps_.wait_command(*commands_, due_ - now)) {
          if (auto r = apply(*command); !r) return r;
        }
        continue;
      }
      if (!pending_) {
        auto frame = source_->next_frame(std::max<Clock::duration>(due_ - now, 1ms));
        if (!frame) return base::fail(std::move(frame).error());
        if (*frame && !paused_) pending_ = std::move(**frame);
        now = deps_.now();
        if (now < due_) continue;
      }
      // From now, not from the old due time: a late turn makes nothing up.
      due_ = now + std::chrono::microseconds(1'000'000 / rate_);
      std::optional<capture::CapturedFrame> picture = std::exchange(pending_, std::nullopt);
      if (paused_) continue;
      // A key frame on a still screen: the source's picture as it stands, since none is kept
      // here between frames.
      if (!picture && key_) {
        auto current = source_->current_frame();
        if (!current) return base::fail(std::move(current).error());
        picture = std::move(*current);
      }
      if (!picture) continue;
      auto written = encode(std::move(*picture));
      if (!written) return base::fail(std::move(written).error());
      if (!*written) return finish("pipe_closed");

      maybe_send_stats();
    }
  }

  // False when the video record could not be written. The picture is let go on return.
  base::Result<bool> encode(capture::CapturedFrame picture) {
    const scale::Size fitted = scale::fit_size(picture.width, picture.height,
                                               options_.max_width, options_.max_height);
    if (fitted != size_) {
      if (auto r = reopen(fitted, rate_); !r) return base::fail(std::move(r).error());
      size_ = fitted;
    }
    codec::VideoImage image{.pixels = picture.data.span(), .width = picture.width,
                            .height = picture.height, .stride = picture.stride,
                            .layout = layout_of(picture.format)};
    if (picture.width != size_.width || picture.height != size_.height) {
      auto scaled = scale::resize({picture.data.span(), picture.width, picture.height, picture.stride},
                                  size_.width, size_.height, scaled_);
      if (!scaled) return base::fail(std::move(scaled).error());
      image = codec::VideoImage{.pixels = scaled_, .width = size_.width,
                                .height = size_.height, .stride = size_.width * 4,
                                .layout = image.layout};
    }
    const auto before = deps_.now();
    auto encoded = encoder_->encode(image, key_);
    window_.encoding += deps_.now() - before;
    if (!encoded) return base::fail(std::move(encoded).error());
    if (!*encoded) return true;

    const codec::EncodedFrame& au = **encoded;
    const auto header = base::write_media_header(
        {.seq = seq_, .capture_us = picture.capture_us, .key = au.key, .width = size_.width,
         .height = size_.height});
    if (!deps_.out.write_record(helper_pipe::kVideo, {header, au.data})) return false;
    if (au.key) key_ = false;
    ++seq_;
    ++window_.frames;
    window_.bytes += au.data.size();
    return true;
  }

  void maybe_send_stats() {
    const auto now = deps_.now();
    if (now - window_.start < kStatsWindow) return;
    const double secs = std::chrono::duration<double>(now - window_.start).count();
    const double frames = static_cast<double>(window_.frames);
    json::Value stats = event("stats");
    stats.set("enc_ms",
              fraction(window_.frames == 0
                           ? 0.0
                           : std::chrono::duration<double, std::milli>(window_.encoding).count() /
                                 frames));
    stats.set("fps", fraction(frames / secs));
    const double kbps = static_cast<double>(window_.bytes) * 8.0 / 1000.0 / secs;
    stats.set("h", size_.height);
    stats.set("kbps", std::isfinite(kbps) && kbps > 0 ? static_cast<std::uint64_t>(kbps) : 0);
    stats.set("target_kbps", target_);
    stats.set("w", size_.width);
    send(stats);
    window_ = Window{.start = now};
  }

  base::Result<void> finish(const char* why) {
    json::Value ev = event("stopped");
    ev.set("why", why);
    send(ev);
    return {};
  }

  const entry::ShareOptions& options_;
  ShareDeps& deps_;
  std::unique_ptr<capture::CaptureSource> source_;
  std::shared_ptr<CommandChannel> commands_;
  std::unique_ptr<codec::Encoder> encoder_;
  std::uint32_t base_rate_ = 0;
  std::uint32_t rate_ = 0;
  std::uint32_t target_ = 0;
  scale::Size size_;
  Window window_;
  Clock::time_point due_;
  bool key_ = true;
  bool paused_ = false;
  bool stop_ = false;
  // A picture that came before its due time, sent then; never held while the source captures.
  std::optional<capture::CapturedFrame> pending_;
  std::vector<std::uint8_t> scaled_;
  std::uint64_t seq_ = 0;
};

}  // namespace

std::uint32_t base_rate(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 5, 60); }
std::uint32_t start_kbps(std::uint32_t kbps) { return std::max(kbps, kMinKbps); }
std::uint32_t rate_for_kbps(std::uint32_t base, std::uint32_t kbps) {
  if (kbps < 700) return std::min<std::uint32_t>(base, 12);
  if (kbps < 1500) return std::min<std::uint32_t>(base, 20);
  return base;
}

ShareDeps ShareDeps::real() {
  return ShareDeps{
      .open_source =
          [](const std::string& id) -> base::Result<std::unique_ptr<capture::CaptureSource>> {
        if (id.starts_with("fake"))
          return std::make_unique<capture::synthetic::SyntheticSource>(id);
        return capture::windows::resolve_source(id);
      },
      .open_encoder = [](const codec::EncodeParams& p) { return codec::open_encoder(p); },
      .start_border = [](const capture::ScreenRect& area) { return start_border_window(area); },
      .now = [] { return Clock::now(); },
      .out = helper_pipe::output(),
      .start_commands =
          [] {
            auto channel = std::make_shared<CommandChannel>();
            // Not joined: it may still block in read(0) when the share returns, and ends with
            // the process.
            std::thread(read_commands, std::make_unique<helper_pipe::Stdin>(0), channel)
                .detach();
            return channel;
          },
  };
}

std::optional<ShareCommand> ShareDeps::real_wait_command(CommandChannel& commands,
                                                         Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  auto command = commands.receive_until(deadline);
  // A closed channel answers at once; the wait still takes its time rather than spin.
  if (!command && commands.closed()) std::this_thread::sleep_until(deadline);
  return command;
}

base::Result<void> run_with(const entry::ShareOptions& options, ShareDeps& deps) {
  return Share(options, deps).run();
}

base::Result<void> run(entry::ShareOptions options) {
  ShareDeps deps = ShareDeps::real();
  return run_with(options, deps);
}

}  // namespace share
