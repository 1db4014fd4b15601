// The page's own log lines (ui_log): "ui: " and at most the first 300 characters of the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace commands {

inline constexpr std::size_t kUiLogMaxChars = 300;

// The record's text for a message of the page (valid UTF-8, as the bridge hands it over).
std::string ui_log_line(std::string_view msg);

}  // namespace commands
