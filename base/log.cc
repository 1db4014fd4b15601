#include "base/log.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace base::log {
namespace {

using Level = spdlog::level::level_enum;

// The parsed filter. spdlog's own load_levels() matches logger names exactly; targets here
// inherit the level of their "::"-prefix, so the filter is parsed and applied by this file.
struct Filter {
  Level fallback = spdlog::level::info;
  std::vector<std::pair<std::string, Level>> keys;
  bool all_valid = true;  // no entry was skipped
};

// Levels are coloured on a terminal whose TERM knows colours (spdlog's own check), never into a
// pipe or a file, so that logs and tests read the same everywhere, and never under NO_COLOR.
spdlog::color_mode colour_mode() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::automatic;
}

struct State {
  std::mutex mu;  // guards `filter` and the creation of loggers
  Filter filter;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink =
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour_mode());
};

State& state() {
  // Never destroyed: loggers may still be used by other static destructors at exit.
  static State* s = new State;
  return *s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [text, level] : kNames) {
    if (text == name) return level;
  }
  return std::nullopt;
}

// False when the entry is malformed and is skipped.
bool parse_entry(std::string_view entry, Filter& f) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(entry);
    if (level) f.fallback = *level;
    return level.has_value();
  }
  std::string_view key = trim(entry.substr(0, eq));
  std::string_view value = trim(entry.substr(eq + 1));
  if (key.empty() || value.find('=') != std::string_view::npos) return false;
  auto level = parse_level(value);
  if (level) f.keys.emplace_back(std::string(key), *level);
  return level.has_value();
}

Filter parse_filter(std::string_view text) {
  Filter f;
  // Every piece between commas counts, so "" and "info," hold an empty, malformed entry.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    if (!parse_entry(trim(text.substr(start, comma - start)), f)) f.all_valid = false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

bool key_matches(std::string_view key, std::string_view target) {
  if (target.size() == key.size()) return target == key;
  return target.size() > key.size() + 1 && target.substr(0, key.size()) == key &&
         target.substr(key.size(), 2) == "::";
}

Level level_locked(const Filter& f, std::string_view target) {
  Level level = f.fallback;
  std::size_t best = 0;
  bool found = false;
  // Ties go to the later entry, so a repeated key behaves like an override.
  for (const auto& [key, key_level] : f.keys) {
    if (key_matches(key, target) && (!found || key.size() >= best)) {
      level = key_level;
      best = key.size();
      found = true;
    }
  }
  return level;
}

}  // namespace

void init(std::string_view filter) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.filter = parse_filter(filter);
  spdlog::apply_all([&s](const std::shared_ptr<spdlog::logger> logger) {
    logger->set_level(level_locked(s.filter, logger->name()));
  });
}

bool filter_valid(std::string_view filter) { return parse_filter(filter).all_valid; }

spdlog::level::level_enum level_for(std::string_view target) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return level_locked(s.filter, target);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.sink);
  logger->set_level(level_locked(s.filter, target));
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Someone registered the name through spdlog directly since the lookup; use theirs.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace base::log
