// quit_app: what involves other devices and processes ends in order, then the event loop.
#include "app/commands/bodies.h"
#include "app/commands/ending.h"
#include "app/shell/command_call.h"

namespace commands {

boost::asio::awaitable<Outcome> body_quit_app(CallContext& ctx, const Args&) {
  co_await quit(ending(), *ctx.call.app);
  co_return std::string("null");
}

}  // namespace commands
