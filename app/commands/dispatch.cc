/*
 * Looks up the called name in the command table. Async rows are handed to spawn_async and answer
 * later. Every other row decodes its arguments and needs both a body and an application state. It
 * then answers exactly once, either ok with the body's text or err with the first error met.
 */
#include "app/commands/dispatch.h"

#include "app/commands/async_frame.h"
#include "app/commands/table.h"
#include "app/shell/app_handle.h"

namespace commands {

bool dispatch(shell::CommandCall&& call) {
  const Command* row = find_command(call.name);
  if (row == nullptr) return false;
  if (row->kind == CommandKind::async) {
    spawn_async(*row, std::move(call));
    return true;
  }
  shell::CommandCall own = std::move(call);
  CallContext ctx{own.app ? own.app->state() : nullptr, own};
  const Args args(own.name, own.args);
  if (auto e = decode_args(*row, args)) {
    own.reply.err(std::move(*e));
  } else if (row->sync == nullptr || ctx.state == nullptr) {
    own.reply.err(std::string(kNotAvailable));
  } else if (Outcome out = row->sync(ctx, args)) {
    own.reply.ok(std::move(*out));
  } else {
    own.reply.err(std::move(out).error());
  }
  return true;
}

}  // namespace commands
