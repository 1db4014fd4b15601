// A `vokra-screen share` child for the end-to-end tests: its records split into events and
// frames as they arrive, and the frames' access units checked by ffprobe and ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/media_header.h"
#include "screen-helper/codec/testing/codec_testing.h"
#include "screen-helper/testing/helper_process.h"

namespace share_testing {

using helper_testing::ExitStatus;
using helper_testing::HelperProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Frame {
  base::MediaHeader header;
  std::vector<std::uint8_t> access_unit;
  Clock::time_point arrived;
};

struct Event {
  std::string text;
  json::Value value;
  Clock::time_point arrived;
  std::string ev() const {
    const json::Value* e = value.find("ev");
    return e && e->is_string() ? std::string(e->as_string()) : "";
  }
  double number(const char* key) const {
    const json::Value* v = value.find(key);
    return v && v->is_number() ? v->as_number().as_double() : -1;
  }
};

// The environment of every test: no render node, and OpenH264 only when asked for.
inline HelperProcess::Env share_env(bool openh264 = false) {
  HelperProcess::Env env = {{"VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent"}};
  if (openh264) env["MARVOTH_OPENH264"] = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
  return env;
}

class ShareProcess {
 public:
  explicit ShareProcess(std::vector<std::string> args, bool openh264 = false)
      : p_(with_share(std::move(args)), share_env(openh264)) {}

  // Reads records for `how_long`, or until the output ends; false at the end.
  bool read_for(std::chrono::milliseconds how_long) {
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto r = p_.read_record(std::max(left, 1ms));
      if (!r) return p_.timed_out();
      kinds.push_back(r->kind);
      if (r->kind == 1) {
        auto h = base::read_media_header(r->payload);
        EXPECT_TRUE(h.has_value());
        if (!h) continue;
        frames.push_back({*h, std::vector<std::uint8_t>(r->payload.begin() + base::kMediaHeaderSize,
                                                        r->payload.end()),
                          Clock::now()});
      } else if (r->kind == 2) {
        std::string text(r->payload.begin(), r->payload.end());
        auto v = json::Value::from_str(text);
        EXPECT_TRUE(v.has_value()) << text;
        events.push_back({text, v ? *v : json::Value(), Clock::now()});
      } else {
        ADD_FAILURE() << "record of kind " << int(r->kind);
      }
    }
    return true;
  }
  // Reads to the end of the output (at most `limit`).
  void read_to_end(std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && read_for(200ms)) {
    }
  }

  std::vector<Event> events_named(const std::string& ev) const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.ev() == ev) out.push_back(e);
    return out;
  }

  // Writes the access units to a file and checks them with ffprobe and ffmpeg.
  void expect_decodes(const std::string& name, const std::string& probe) const {
    const std::string path = codec_testing::temp_path(name + ".h264");
    {
      std::ofstream out(path, std::ios::binary);
      for (const auto& f : frames)
        out.write(reinterpret_cast<const char*>(f.access_unit.data()),
                  static_cast<std::streamsize>(f.access_unit.size()));
    }
    EXPECT_EQ(codec_testing::command_output(
                  "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                  path),
              probe + "\n");
    EXPECT_EQ(std::system(("ffmpeg -v error -i " + path + " -f null - </dev/null").c_str()), 0);
    std::remove(path.c_str());
  }

  // The RGB bytes of frame `last` as ffmpeg decodes frames `first` (a key frame) to `last`;
  // empty when it cannot.
  std::vector<std::uint8_t> decoded_rgb(std::size_t first, std::size_t last) const {
    const std::string path = codec_testing::temp_path("decoded.h264");
    {
      std::ofstream out(path, std::ios::binary);
      for (std::size_t i = first; i <= last && i < frames.size(); ++i)
        out.write(reinterpret_cast<const char*>(frames[i].access_unit.data()),
                  static_cast<std::streamsize>(frames[i].access_unit.size()));
    }
    const std::string raw = codec_testing::command_output(
        "ffmpeg -v error -i " + path + " -f rawvideo -pix_fmt rgb24 - </dev/null");
    std::remove(path.c_str());
    if (last >= frames.size()) return {};
    const std::size_t size = std::size_t{frames[last].header.width} * frames[last].header.height * 3;
    if (raw.size() < size) return {};
    return std::vector<std::uint8_t>(raw.end() - static_cast<std::ptrdiff_t>(size), raw.end());
  }

  HelperProcess& process() { return p_; }

  std::vector<Frame> frames;
  std::vector<Event> events;
  std::vector<std::uint8_t> kinds;

 private:
  static std::vector<std::string> with_share(std::vector<std::string> args) {
    args.insert(args.begin(), "share");
    return args;
  }
  HelperProcess p_;
};

}  // namespace share_testing
