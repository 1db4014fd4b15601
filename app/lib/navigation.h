// The main window's page never leaves the application's own pages: a navigation elsewhere and
// every new-window request are cancelled in the webview, and the address, when it is a link
// that may be opened, goes to the desktop's default handler on a thread of its own.
// Called on the main thread by the shell; the handing over never blocks it.
#pragma once

#include <string_view>

#include "app/links/url.h"

namespace lib {

inline constexpr std::string_view kSourceNavigation = "navegación";
inline constexpr std::string_view kSourceNewWindow = "ventana nueva";

// Checks `text` and, when it is an openable link, opens it on a detached thread. Logs with
// `source` which of the two happened, never the whole address.
void open_link_in_thread(std::string_view text, std::string_view source);

// True to let the webview navigate to `url`; otherwise the link goes outside.
bool on_navigation(const links::Url& url);

// A new-window request: never carried out; the link goes outside when it may.
void on_new_window(const links::Url& url);

}  // namespace lib
