/*
 * Turns DNS-SD data into the forms the browser reports. A suffix check validates service types.
 * TXT strings become a property map whose values must be strict UTF-8. Announced addresses become
 * sorted, deduplicated endpoints.
 */
#include "net/discovery/service.h"

#include <algorithm>

namespace lan {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  // The strict size check means the input must be longer than the tail, so "._udp.local." alone,
  // with no service label, is rejected.
  return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    // The n continuation bytes must all lie inside s: for "ab\xC3", i = 2 and n = 1, and 3 >= 3
    // rejects it as cut short.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Three-byte forms below 0x800 and four-byte forms below 0x10000 are overlong; "\xED\xA0\x80"
    // decodes to 0xD800, a surrogate, and "\xF4\x90\x80\x80" to 0x110000, above the limit.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

bool valid_service_type(std::string_view type) {
  return ends_with(type, "._udp.local.") || ends_with(type, "._tcp.local.");
}

std::map<std::string, std::string> props_from_txt(const std::vector<std::string>& txt) {
  std::map<std::string, std::string> props;
  for (const std::string& s : txt) {
    // With no '=', eq is npos and the whole string becomes the key; an empty string or "=v" gives
    // an empty key and is skipped.
    const std::size_t eq = s.find('=');
    std::string key = s.substr(0, eq);
    if (key.empty()) continue;
    std::string value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
    // Only the value is checked; a key is used as it stands.
    if (!valid_utf8(value)) value.clear();
    props[std::move(key)] = std::move(value);
  }
  return props;
}

std::vector<boost::asio::ip::udp::endpoint> service_addrs(
    const std::vector<boost::asio::ip::address>& addrs, std::uint16_t port) {
  std::vector<boost::asio::ip::address_v4> v4;
  // IPv6 addresses are kept as raw bytes, which drops any scope id and makes sorting compare them
  // byte by byte, that is, numerically.
  std::vector<boost::asio::ip::address_v6::bytes_type> v6;
  for (const auto& a : addrs) {
    if (a.is_v4()) {
      v4.push_back(a.to_v4());
    } else if (!a.to_v6().is_link_local()) {
      v6.push_back(a.to_v6().to_bytes());  // the bytes alone: scope 0
    }
  }
  std::sort(v4.begin(), v4.end());
  // Sorting first matters because std::unique only removes adjacent duplicates.
  v4.erase(std::unique(v4.begin(), v4.end()), v4.end());
  std::sort(v6.begin(), v6.end());
  v6.erase(std::unique(v6.begin(), v6.end()), v6.end());
  std::vector<boost::asio::ip::udp::endpoint> out;
  for (const auto& a : v4) out.emplace_back(a, port);
  for (const auto& b : v6) out.emplace_back(boost::asio::ip::address_v6(b), port);
  return out;
}

}  // namespace lan
