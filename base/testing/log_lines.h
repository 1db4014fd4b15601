// Collects the lines of one logger while it lives, each as spdlog's level name and the text
// ("warning enlace ..."), without the line end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.h"

namespace logtest {

class LogLines {
 public:
  explicit LogLines(std::string_view target, std::size_t keep = 256)
      : logger_(base::log::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(keep)) {
    sink_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    logger_->sinks().push_back(sink_);
  }
  ~LogLines() { logger_->sinks().pop_back(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool has(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace logtest
