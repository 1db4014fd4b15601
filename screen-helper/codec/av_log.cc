/*
 * Sends libav's log messages to the "libavcodec" logger at a matching spdlog level and turns libav
 * error codes into base::Error text. route_av_log installs the callback at most once per process,
 * and to_logger returns before formatting when the logger would drop the level.
 */
#include "screen-helper/codec/av_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "base/log.h"

namespace codec {
namespace {

// libav levels grow more verbose as their numbers rise, so each goes to the first threshold it
// does not exceed; anything past AV_LOG_DEBUG becomes trace.
spdlog::level::level_enum level_of(int av_level) {
  if (av_level <= AV_LOG_ERROR) return spdlog::level::err;
  if (av_level <= AV_LOG_WARNING) return spdlog::level::warn;
  if (av_level <= AV_LOG_INFO) return spdlog::level::info;
  if (av_level <= AV_LOG_DEBUG) return spdlog::level::debug;
  return spdlog::level::trace;
}

void to_logger(void* avcl, int av_level, const char* fmt, std::va_list args) {
  static const auto logger = base::log::get("libavcodec");
  const auto level = level_of(av_level);
  if (!logger->should_log(level)) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, av_level, fmt, args, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are stripped, so a message made only of them logs nothing.
  if (!text.empty()) logger->log(level, "{}", text);
}

}  // namespace

base::Error av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return base::Error(text);
}

void route_av_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(to_logger); });
}

}  // namespace codec
