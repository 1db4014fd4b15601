// open_url: a web, mail or telephone link handed to the desktop, off the runtime's threads.
#include <string>

#include "app/commands/bodies.h"
#include "app/links/links.h"
#include "base/sync/blocking.h"

namespace commands {

boost::asio::awaitable<Outcome> body_open_url(CallContext&, const Args& args) {
  std::string url = args.required<std::string>("url").value_or("");
  // The refusal ("url") and the system's text are answered as they are.
  auto opened = co_await base::sync::run_blocking([url = std::move(url)] { return links::open(url); });
  if (!opened) co_return std::unexpected(opened.error().message());
  co_return std::string("null");
}

}  // namespace commands
