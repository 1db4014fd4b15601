/*
 * Checks link texts before handing them to the desktop, and decides which navigations the page may
 * carry out itself. parse_openable trims Unicode white space, applies the byte limit and the ban
 * on control characters, parses with Url::parse, then applies per-scheme rules. open runs that
 * check, launches the scheme's default handler through GIO, and logs only the log_form of the
 * address. The helpers keep no state between calls.
 */
#include "app/links/links.h"

#include <array>

#include <gio/gio.h>

#include "base/log.h"

namespace links {
namespace {

// Unicode's White_Space property, as UTF-8 sequences.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Length of the white-space character `text` starts with, 0 when none.
std::size_t white_space_prefix(std::string_view text) {
  // Returns the byte length of the first listed sequence that matches at the start.
  for (auto ws : kWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (auto ws : kWhiteSpace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

// Strips whole white-space characters, multi-byte ones included, from both ends; e.g. "  x\t"
// becomes "x".
std::string_view trim(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F" in UTF-8).
bool has_control(std::string_view text) {
  // Works byte by byte. Bytes of 0x80 and above are caught only as a 0xC2 lead byte followed by
  // 0x80..0x9F, so other non-ASCII text passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool web(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

}  // namespace

bool has_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (white_space_prefix(text.substr(i)) != 0) return true;
  }
  return false;
}

bool is_phone_number(std::string_view text) {
  // An empty text passes here, since nothing in it lies outside the set; parse_openable separately
  // demands at least six bytes for tel:.
  return text.find_first_not_of("0123456789+().-") == std::string_view::npos;
}

bool is_allowed_navigation(const Url& url) {
  // Only the scheme is compared; the host is not checked.
  if (url.scheme() == kPageScheme) return true;
  // about: is allowed only as about:blank.
  if (url.scheme() == "about") return url.pathname() == "blank";
  return false;
}

std::optional<Url> parse_openable(std::string_view text) {
  text = trim(text);
  // The limit applies to the trimmed text, so padding around a long link does not count.
  if (text.empty() || text.size() > kMaxLinkBytes) return std::nullopt;
  if (has_control(text)) return std::nullopt;
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  if (web(*url)) {
    if (!url->host_name() || url->host_name()->empty() || !url->username().empty() ||
        !url->password().empty()) {
      return std::nullopt;
    }
    return url;
  }
  // For mailto: and tel: the parsed path is opaque: everything after the colon up to "?" or "#".
  const std::string path = url->pathname();
  if (url->scheme() == "mailto") {
    // A draft without a recipient ("mailto:?subject=...&body=..."), as RFC 6068 allows: the
    // mail program asks for the address. An empty query leaves nothing to draft.
    if (path.empty()) {
      if (!url->query() || url->query()->empty()) return std::nullopt;
      return url;
    }
    if (path.find('@') == std::string::npos || path.starts_with('@') || has_whitespace(path)) {
      return std::nullopt;
    }
    return url;
  }
  if (url->scheme() == "tel") {
    // "tel:+1(555)-12.3" passes: its path is 12 bytes, all from the allowed set.
    if (path.size() < 6 || !is_phone_number(path)) return std::nullopt;
    return url;
  }
  // Any other scheme, such as file: or vokra:, is refused.
  return std::nullopt;
}

std::string log_form(const Url& url) {
  // Port, path, query, fragment and credentials are all left out of the logged form.
  if (url.host_name()) return url.scheme() + "://" + *url.host_name();
  return url.scheme() + ":";
}

base::Result<void> open(std::string_view text) {
  auto url = parse_openable(text);
  // A refused text fails with kNotALink before anything is logged.
  if (!url) return base::fail(base::Error(std::string(kNotALink)));
  const std::string href = url->href();
  GError* error = nullptr;
  // The default handler of the scheme, started without a shell: the address is one argument.
  if (g_app_info_launch_default_for_uri(href.c_str(), nullptr, &error)) {
    base::log::get(kLogTarget)->info("enlace abierto ({}) con el sistema", log_form(*url));
    return {};
  }
  // The message is copied into reason before the GError is freed.
  std::string reason = error ? error->message : "sin motivo";
  if (error) g_error_free(error);
  base::log::get(kLogTarget)->warn("enlace sin abrir ({}): {}", log_form(*url), reason);
  return base::fail(base::Error(std::move(reason)));
}

// The result is dropped; open itself logs a launch or a handler failure, but not a refused text.
void worker(std::string text) { (void)open(text); }

}  // namespace links
