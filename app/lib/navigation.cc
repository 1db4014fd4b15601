#include "app/lib/navigation.h"

#include <thread>

#include "app/links/links.h"
#include "base/log.h"

namespace lib {

void open_link_in_thread(std::string_view text, std::string_view source) {
  auto log = base::log::get(links::kLogTarget);
  auto url = links::parse_openable(text);
  if (!url) {
    // Only what stands before the first ":" or "/": the scheme of an address, never its rest.
    log->warn("{} bloqueada: {}", source, text.substr(0, text.find_first_of(":/")));
    return;
  }
  log->info("{} hacia fuera ({}): al navegador", source, links::log_form(*url));
  std::thread(links::worker, url->href()).detach();
}

bool on_navigation(const links::Url& url) {
  if (links::is_allowed_navigation(url)) return true;
  open_link_in_thread(url.href(), kSourceNavigation);
  return false;
}

void on_new_window(const links::Url& url) { open_link_in_thread(url.href(), kSourceNewWindow); }

}  // namespace lib
