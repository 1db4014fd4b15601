// open_url: a web, mail or telephone link handed to the desktop, off the runtime's threads.
#include <string>

#include "app/commands/bodies.h"
#include "app/links/links.h"
#include "base/sync/blocking.h"

namespace commands {

boost::asio::awaitable<Outcome> body_open_url(CallContext&, const Args& args) {
  const std::string url = checked_text(args, "url");
  // The refusal ("url") and the system's text are answered as they are. (By reference: g++ 12
  // destroys a lambda's own captures twice when the lambda is a temporary of a co_await.)
  auto opened = co_await base::sync::run_blocking([&] { return links::open(url); });
  if (!opened) co_return std::unexpected(opened.error().message());
  co_return std::string("null");
}

}  // namespace commands
