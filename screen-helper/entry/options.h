// The command line of vokra-screen: `vokra-screen SUB-COMMAND [options]`, and the options
// record of each sub-command, built by pure functions over the whole argument list (program
// path and sub-command included, as the look-ups scan them too). An unusable value never
// stops the program: it falls back to the option's default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace entry {

using Args = std::span<const std::string>;

struct ShareOptions {
  std::string source = "monitor:0";
  std::uint32_t fps = 30;
  std::uint32_t kbps = 3000;
  std::uint32_t max_width = 1920;
  std::uint32_t max_height = 1080;
  bool border = false;
  bool operator==(const ShareOptions&) const = default;
};

struct ViewOptions {
  std::string title = "Vokra";
  std::string name;
  json::Value ui;  // null when --ui is absent or not one JSON document
  bool dark = false;
  bool fullscreen = false;
};

struct CallOptions {
  std::optional<std::string> cam;
  std::optional<std::string> mic;
  std::optional<std::string> spk;
  bool fake = false;
  bool no_audio_device = false;
};

// The argument after the first one equal to `name`, whatever it looks like; nothing when
// `name` is absent or last. There is no --name=value form.
std::optional<std::string> opt_value(Args args, std::string_view name);
bool has_flag(Args args, std::string_view name);

// An optional "+", then one or more decimal digits, at most 4294967295; nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text);

struct MaxSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MaxSize&) const = default;
};
// "WIDTHxHEIGHT", split at the first lower-case x; both halves must parse.
std::optional<MaxSize> parse_max(std::string_view text);

ShareOptions share_options(Args args);
ViewOptions view_options(Args args);
CallOptions call_options(Args args);

// The log filter: VOKRA_SCREEN_LOG's text when it is a valid filter, else the built-in one.
inline constexpr std::string_view kDefaultLogFilter = "warn,vokra_screen=info";
std::string log_filter(const char* env_value);

}  // namespace entry
