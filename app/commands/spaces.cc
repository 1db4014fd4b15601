// Which spaces this device works with: the one the window shows, the pending one of a join in
// progress, and leaving one for good.
//
// AppState's locks are taken one at a time (its rule): the active space's lock is released
// before the open conversation is emptied, and the settings are changed alone.
#include <algorithm>
#include <string>

#include "app/commands/async_frame.h"
#include "app/commands/bodies.h"
#include "app/commands/ending.h"
#include "app/commands/error_code.h"
#include "app/lib/app_state.h"
#include "app/lib/tray.h"
#include "base/log.h"
#include "core/client/client.h"

namespace commands {
namespace {

void forget_space(AppSettings& s, const std::string& id, const std::string& active) {
  s.last_space = active;
  s.last_channels.erase(id);
  std::erase(s.ai_notice_spaces, id);
  s.channel_order.erase(id);
  s.dm_order.erase(id);
}

}  // namespace

boost::asio::awaitable<Outcome> body_switch_space(CallContext& ctx, const Args& args) {
  const std::shared_ptr<lib::AppState>& state = ctx.state;
  const std::string id = checked_text(args, "space");
  // Only asked whether it is open: the space's session is neither started nor woken here.
  if (!spaces::get(*state->spaces, id)) co_return std::unexpected(std::string(kNoSpace));
  state->current_space.exchange(id);
  state->active.exchange(std::nullopt);
  state->settings.with([&](AppSettings& s) {
    if (s.last_space == id) return;
    s.last_space = id;
    (void)save_settings(state->data_dir, s);
  });
  lib::update_tray_unread(state);
  co_return std::string("null");
}

boost::asio::awaitable<Outcome> body_prepare_join(CallContext& ctx, const Args&) {
  auto pending = spaces::pending_or_create(*ctx.state->spaces);
  if (!pending) co_return std::unexpected(lib::error_code(pending.error()));
  client::start(*pending);  // once per client
  co_return std::string("null");
}

boost::asio::awaitable<Outcome> body_leave_space(CallContext& ctx, const Args& args) {
  const std::shared_ptr<lib::AppState>& state = ctx.state;
  const std::string id = checked_text(args, "space");
  const Ending& steps = ending();
  // What still runs in the space ends first, and stays ended should the registry refuse.
  if (std::shared_ptr<shell::AppHandle> app = state->app.get()) {
    if (steps.share_space() == id) co_await steps.finish_share(*app);
    if (steps.call_in_space(id)) co_await steps.leave_call(*app);
  }
  if (auto left = spaces::leave(*state->spaces, id); !left) co_return std::unexpected(lib::error_code(left.error()));
  state->woken.with([&](std::set<std::string>& woken) { woken.erase(id); });

  bool replaced = false;
  const std::string active = state->current_space.with([&](std::string& current) {
    if (current == id) {
      auto open = spaces::clients(*state->spaces);
      current = open.empty() ? std::string() : open.front().first;
      replaced = true;
    }
    return current;
  });
  if (replaced) state->active.exchange(std::nullopt);

  change_settings(state, [&](AppSettings& s) { forget_space(s, id, active); });
  base::log::get(kCommandsLog)->info("salida de la empresa {}; abierta: {}", id, active);
  co_return json::Value(active).to_string();
}

}  // namespace commands
