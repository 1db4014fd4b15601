#include "app/commands/async_frame.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/lib/runtime.h"
#include "app/shell/app_handle.h"

namespace commands {
namespace {

boost::asio::awaitable<void> run(const Command* row, shell::CommandCall call) {
  CallContext ctx{call.app ? call.app->state() : nullptr, call};
  const Args args(call.name, call.args);
  if (auto e = decode_args(*row, args)) {
    call.reply.err(std::move(*e));
    co_return;
  }
  if (row->async == nullptr) {
    call.reply.err(std::string(kNotAvailable));
    co_return;
  }
  Outcome out = co_await row->async(ctx, args);
  if (out) call.reply.ok(std::move(*out));
  else call.reply.err(std::move(out).error());
}

}  // namespace

void spawn_async(const Command& row, shell::CommandCall&& call) {
  boost::asio::co_spawn(lib::runtime(), run(&row, std::move(call)), boost::asio::detached);
}

}  // namespace commands
