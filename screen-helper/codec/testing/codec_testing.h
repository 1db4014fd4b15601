// Small helpers of the codec tests: environment variables set for one scope, captured log
// lines, made-up pictures, files and commands.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "screen-helper/codec/codec.h"
#include "screen-helper/codec/mf_encoder.h"
#include "screen-helper/codec/oh264.h"

namespace codec_testing {

// Sets (or, with nullopt, unsets) one variable and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline codec::EncodeParams encode_params(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps) {
  codec::EncodeParams p;
  p.width = w;
  p.height = h;
  p.fps = fps;
  p.kbps = kbps;
  return p;
}

// "openh264" or "mf-sw"; a failure to open fails the test and gives nullptr.
inline std::unique_ptr<codec::Encoder> open_encoder_named(const std::string& name, const codec::EncodeParams& p) {
  auto e = name == "openh264" ? codec::oh264::open_encoder(p) : codec::mf::open_encoder(p, /*software=*/true);
  EXPECT_TRUE(e) << e.error().display();
  return e ? std::move(*e) : nullptr;
}

// The lines one logger writes while the object lives, as "level text".
class LogLines {
 public:
  explicit LogLines(const char* target)
      : logger_(base::log::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogLines() { logger_->sinks().pop_back(); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A smooth picture in layout 0 that moves with `frame`: a diagonal gradient sliding right by
// 4 pixels a frame and a bright square crossing it.
inline std::vector<std::uint8_t> moving_picture(std::uint32_t w, std::uint32_t h, int frame) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  const std::uint32_t sx = (static_cast<std::uint32_t>(frame) * 8) % (w > 64 ? w - 64 : 1);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      const std::uint32_t g = (x + y + static_cast<std::uint32_t>(frame) * 4) / 8;
      const bool square = x >= sx && x < sx + 64 && y >= h / 3 && y < h / 3 + 64;
      p[0] = static_cast<std::uint8_t>(square ? 40 : g * 3);
      p[1] = static_cast<std::uint8_t>(square ? 200 : g * 5 + 60);
      p[2] = static_cast<std::uint8_t>(square ? 230 : 255 - g * 2);
      p[3] = 255;
    }
  }
  return px;
}

inline codec::VideoImage image_of(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h,
                                  codec::PixelLayout layout = codec::PixelLayout::bgrx) {
  codec::VideoImage img;
  img.pixels = px;
  img.width = w;
  img.height = h;
  img.stride = layout == codec::PixelLayout::i420 ? 0 : w * 4;
  img.layout = layout;
  return img;
}

inline std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Standard output of a shell command.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A file name in the test's temporary folder, unique to this process.
inline std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/vokra-codec-" + std::to_string(::getpid()) + "-" + name;
}

}  // namespace codec_testing
