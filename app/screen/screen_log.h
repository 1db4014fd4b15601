// The log target of everything the application does about shared screens.
#pragma once

#include <string_view>

namespace screen {

inline constexpr std::string_view kScreenLog = "vokra_app_lib::screen";

}  // namespace screen
