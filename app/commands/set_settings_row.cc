/*
 * Passes the s argument to set_settings and answers null; a record that does not read becomes an
 * argument error on s, and a failed autostart change returns its text as it is.
 */
#include "app/commands/bodies.h"
#include "app/commands/set_settings.h"
#include "app/lib/app_state.h"
#include "app/shell/command_call.h"

namespace commands {

Outcome body_set_settings(CallContext& ctx, const Args& args) {
  auto s = args.any("s");
  if (!s) return std::unexpected(std::move(s).error());
  auto done = set_settings(*ctx.state, *ctx.call.app, *s);
  if (done) return "null";
  if (done.error().kind == SettingsRefused::Kind::argument) {
    return std::unexpected(args.error("s", done.error().text));
  }
  return std::unexpected(std::move(done.error().text));
}

}  // namespace commands
