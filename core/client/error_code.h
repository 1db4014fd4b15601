// The failure of an operation whose error is one of the system's fixed texts.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace client {

inline auto fail_code(std::string_view text) { return core::fail(core::Error(std::string(text))); }

}  // namespace client
