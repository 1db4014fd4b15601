// The failure of an operation whose error is one of the system's fixed texts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace client {

inline auto fail_code(std::string_view text) { return base::fail(base::Error(std::string(text))); }

}  // namespace client
