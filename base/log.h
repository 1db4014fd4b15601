// Logging: one named spdlog logger per module, writing to standard error.
//
// Targets are module paths such as "vokra_core::client" or "zelmar_net::internet::signal".
// The filter has the form "info,zelmar_net=warn,vokra_core::store=debug": an entry without "="
// sets the default level; for a target, the longest key that equals the target or is a
// "::"-prefix of it wins. Levels: trace, debug, info, warn, error, off. Malformed entries are
// ignored. Levels are coloured on a terminal unless NO_COLOR is set and not empty; output to a
// pipe or a file is never coloured. Never log keys, codes, MACs, tokens or message contents.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace base::log {

// Replaces the filter; loggers already handed out take their new level at once.
void init(std::string_view filter);

// True when `filter` is not empty and every comma-separated entry, blanks trimmed, is a level
// name or "target=level" with a non-empty target: a filter init() takes without skipping any.
bool filter_valid(std::string_view filter);

// The level the current filter gives `target`.
spdlog::level::level_enum level_for(std::string_view target);

// The logger of `target`, created on first use with the filter's level for it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace base::log
