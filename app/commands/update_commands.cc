// The update rows: the state as the front-end shows it, the command that installs a ready
// package by hand, and that package shown in the file manager.
#include "app/commands/bodies.h"
#include "app/lib/app_state.h"
#include "app/shell/opener.h"
#include "app/update/service.h"

namespace commands {
namespace {

constexpr std::string_view kNoUpdate = "no_update";

std::string ready_path_text(lib::AppState& state) {
  auto path = state.update ? update::ready_package(*state.update) : std::nullopt;
  return path ? path->string() : std::string();
}

}  // namespace

Outcome body_update_state(CallContext& ctx, const Args&) {
  const auto& service = ctx.state->update;
  const update::UpdateState copy = service ? service->state.get() : update::UpdateState();
  json::Value v = update::serialize_update_state(copy);
  if (!v.is_object()) v = json::Value::object();
  const bool kind = service && service->install_kind;
  v.set("installKind", kind ? json::Value(*service->install_kind) : json::Value(nullptr));
  return v.to_string();
}

Outcome body_update_manual(CallContext& ctx, const Args&) {
  const std::string path = ready_path_text(*ctx.state);
  json::Value v = json::Value::object();
  v.set("command", update::manual_install_command(path));
  v.set("path", path);
  return v.to_string();
}

Outcome body_update_reveal(CallContext& ctx, const Args&) {
  auto path = ctx.state->update ? update::ready_package(*ctx.state->update) : std::nullopt;
  if (!path) return std::unexpected(std::string(kNoUpdate));
  if (auto shown = shell::reveal(*path); !shown) return std::unexpected(shown.error().display());
  return std::string("null");
}

}  // namespace commands
