// The texts of the picker dialogs, in the user's language.
#pragma once

#include <string>
#include <string_view>

#include "app/lib/app_state.h"

namespace pickers {

// `key` in the settings' language (the system's when that is empty), else `fallback`. Holds the
// settings lock for the whole lookup, so that a language change is never seen half-way.
std::string translate(lib::AppState& state, std::string_view key, std::string_view fallback);

}  // namespace pickers
