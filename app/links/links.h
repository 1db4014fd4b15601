// Which addresses the main window's page may load itself, which link texts may be handed to the
// desktop's default handler (web, mail and telephone links, with strict rules), and the handing
// over. The log never holds a whole address: only its scheme and host ("log form").
// Stateless; every function may run on any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/links/url.h"
#include "base/result.h"

namespace links {

// The scheme and host under which the shell serves the application's own pages. "vokra:" is
// the join links' scheme and must never be loaded inside.
inline constexpr std::string_view kPageScheme = "vokra-ui";
inline constexpr std::string_view kPageHost = "localhost";
// Longest link text, in bytes after trimming, that may be opened.
inline constexpr std::size_t kMaxLinkBytes = 8192;
// The error of a text that is no openable link.
inline constexpr std::string_view kNotALink = "url";
inline constexpr std::string_view kLogTarget = "vokra_app_lib::links";

// True when the webview may carry out a navigation to `url` itself: the page scheme, and
// about:blank. No page is served over http(s), so every http(s) address is refused.
bool is_allowed_navigation(const Url& url);

// The accepted link, or nothing: trimmed, 1..8192 bytes, no control character, an address;
// http(s) with a host and no user or password, mailto: with an address (or none, with a draft's
// query), tel: with a number.
std::optional<Url> parse_openable(std::string_view text);

// "scheme://host", or "scheme:" for an address without a host.
std::string log_form(const Url& url);

// Opens `text` with the desktop's default handler for its scheme; blocks while the handler is
// started. A refused text fails with "url" and logs nothing; the handler's failure fails with
// the system's text (and a warn line).
base::Result<void> open(std::string_view text);

// Body of the detached thread that opens one link for the webview; the result is only logged.
void worker(std::string text);

// True when `text` holds a character of Unicode's White_Space property.
bool has_whitespace(std::string_view text);
// True when every character of a telephone number is a digit or one of "+().-".
bool is_phone_number(std::string_view text);

}  // namespace links
