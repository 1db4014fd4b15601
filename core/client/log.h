// The log of the space client: every part of it writes under one target.
#pragma once

#include <memory>

#include "base/log.h"

namespace client {

inline constexpr std::string_view kLogTarget = "vokra_core::client";

inline std::shared_ptr<spdlog::logger> logger() { return base::log::get(kLogTarget); }

}  // namespace client
