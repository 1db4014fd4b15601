/*
 * Builds each sub-command's option record from the full argument list by linear look-ups.
 * opt_value and has_flag find an exact argument anywhere in the list, and parse_u32 and parse_max
 * turn text into numbers. A value that does not parse leaves the field's default in place.
 * log_filter chooses between the environment text and the built-in filter.
 */
#include "screen-helper/entry/options.h"

#include <algorithm>

#include "base/log.h"

namespace entry {

std::optional<std::string> opt_value(Args args, std::string_view name) {
  // The first match wins: for "--fps 20 --fps 25" the value is "20".
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

bool has_flag(Args args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Adding up in 64 bits lets the bound check run after each digit, before the value could wrap;
  // "4294967296" fails on its last digit.
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<MaxSize> parse_max(std::string_view text) {
  // A capital X does not split the text, so "1280X720" gives nothing; "1280x720x5" leaves "720x5"
  // for the height, which fails.
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_u32(text.substr(0, x));
  auto h = parse_u32(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return MaxSize{*w, *h};
}

namespace {

std::uint32_t number_or(Args args, std::string_view name, std::uint32_t fallback) {
  auto text = opt_value(args, name);
  if (!text) return fallback;
  return parse_u32(*text).value_or(fallback);
}

}  // namespace

ShareOptions share_options(Args args) {
  ShareOptions o;
  if (auto s = opt_value(args, "--source")) o.source = std::move(*s);
  o.fps = number_or(args, "--fps", o.fps);
  o.kbps = number_or(args, "--kbps", o.kbps);
  if (auto text = opt_value(args, "--max")) {
    if (auto max = parse_max(*text)) {
      o.max_width = max->width;
      o.max_height = max->height;
    }
  }
  o.border = has_flag(args, "--border");
  return o;
}

ViewOptions view_options(Args args) {
  ViewOptions o;
  if (auto s = opt_value(args, "--title")) o.title = std::move(*s);
  if (auto s = opt_value(args, "--name")) o.name = std::move(*s);
  if (auto s = opt_value(args, "--ui")) {
    if (auto ui = json::Value::from_str(*s)) o.ui = std::move(*ui);
  }
  o.dark = has_flag(args, "--dark");
  o.fullscreen = has_flag(args, "--fullscreen");
  return o;
}

CallOptions call_options(Args args) {
  return CallOptions{
      .cam = opt_value(args, "--cam"),
      .mic = opt_value(args, "--mic"),
      .spk = opt_value(args, "--spk"),
      .fake = has_flag(args, "--fake"),
      .no_audio_device = has_flag(args, "--no-audio-device"),
  };
}

std::string log_filter(const char* env_value) {
  // A null pointer stands for an unset variable and gives the built-in filter.
  if (env_value && base::log::filter_valid(env_value)) return env_value;
  return std::string(kDefaultLogFilter);
}

}  // namespace entry
