/*
 * Makes names fit to store files under. Characters are checked per decoded code point, so
 * multi-byte letters pass unchanged while path separators, wildcards and control characters become
 * underscores. safe_file_name then trims, drops leading dots and cuts to a scalar count.
 * normalize_name only forwards to the channel rule.
 */
#include "core/client/names.h"

#include "core/channel/names.h"
#include "core/model/unicode.h"

namespace client {

std::string sanitize_chars(std::string_view name) {
  std::u32string cps = text::decode_utf8(name);
  for (char32_t& c : cps) {
    if (c < 32 || (c >= 127 && c <= 159) || std::u32string_view(U"/\\:*?\"<>|").find(c) !=
                                                    std::u32string_view::npos)
      c = U'_';
  }
  return text::encode_utf8(cps);
}

std::string safe_file_name(std::string_view name) {
  const std::string clean = sanitize_chars(name);
  std::string_view rest = text::trim(clean);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty()) return std::string(kDefaultFileName);
  return std::string(text::first_scalars(rest, kMaxFileName));
}

void normalize_name(std::string_view name, std::string& out) { channel::normalize_name(name, out); }

}  // namespace client
