// Names under which files are stored, and the character pass of channel and AI names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace client {

inline constexpr std::string_view kDefaultFileName = "fichero";
inline constexpr std::size_t kMaxFileName = 120;

// "/", "\", ":", "*", "?", '"', "<", ">", "|" and the control characters (below 32, 127 to
// 159) replaced by "_"; everything else kept.
std::string sanitize_chars(std::string_view name);
// sanitize_chars, trimmed of white space, without leading dots, "fichero" when nothing is
// left, cut to 120 scalar values. The name of a user's or a peer's file in our folders.
std::string safe_file_name(std::string_view name);
// Appends the normalized characters of `name` (see channel::normalize_name).
void normalize_name(std::string_view name, std::string& out);

}  // namespace client
