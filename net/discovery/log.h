// The discovery module's logger, for the browse thread. The thread is detached and may still
// run while the process exits, so it must not go through the logger registry then: the logger
// is fetched once and kept for the life of the process.
#pragma once

#include <memory>

#include "base/log.h"

namespace discovery {

inline spdlog::logger& logger() {
  static auto* kept = new std::shared_ptr<spdlog::logger>(base::log::get("zelmar_net::discovery"));
  return **kept;
}

}  // namespace discovery
