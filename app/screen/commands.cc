/*
 * Runs the start and stop commands against the process-wide ShareSlot. The start raises the slot's
 * `starting` flag around the awaited start_share and emits state before and after it. It then
 * answers the share view as JSON text; the stop awaits finish_share and answers null.
 */
#include "app/screen/commands.h"

#include <utility>

#include "app/lib/app_state.h"
#include "app/screen/share_start.h"
#include "app/screen/share_tasks.h"
#include "core/spaces/registry.h"

namespace screen {

boost::asio::awaitable<Answer> screen_start(shell::AppHandle app, lib::AppState& state, StartArgs args) {
  ShareSlot& slot = ShareSlot::get();
  auto client = spaces::get(*state.spaces, args.space);
  if (!client) co_return std::unexpected(std::string("no_space"));
  // A share already recorded in the slot refuses the start before the flag is touched, so no event
  // is emitted.
  const bool recorded = slot.with([](const CurrentShare& cur) { return cur != nullptr; });
  if (recorded) co_return std::unexpected(std::string("already_sharing"));
  // The flag stays set for the start that holds it.
  if (slot.starting.exchange(true)) co_return std::unexpected(std::string("already_sharing"));
  emit_state(app, slot);
  auto starting = start_share(std::move(args.source), app, std::move(client), std::move(args.space),
                              std::move(args.channel), std::move(args.text), std::move(args.ended_text));
  auto started = co_await std::move(starting);
  // The flag is cleared on success and on failure alike, before the second event, so that event
  // shows the outcome.
  slot.starting = false;
  emit_state(app, slot);
  if (!started) co_return std::unexpected(std::move(started).error());
  std::string view;
  write_share_view(view, *started);
  co_return view;
}

boost::asio::awaitable<Answer> screen_stop(shell::AppHandle app) {
  auto finishing = finish_share(std::move(app));
  co_await std::move(finishing);
  co_return std::string("null");
}

}  // namespace screen
