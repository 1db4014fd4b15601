/*
 * Supplies the application's own ending steps and runs the quit sequence over any Ending table.
 * `defaults` binds each field to the share slot, the open-views table or the call control, and
 * `ending()` builds that table once, on first use, and always hands back the same mutable object,
 * so its fields can be swapped. `quit` runs strictly in order: it awaits the share's finish,
 * drains and closes the viewers, awaits leaving the call, and only then asks for exit.
 */
#include "app/commands/ending.h"

#include <map>

#include "app/call/end.h"
#include "app/call/state.h"
#include "app/screen/open_views.h"
#include "app/screen/share.h"
#include "app/screen/share_record.h"
#include "app/screen/share_tasks.h"

namespace commands {
namespace {

boost::asio::awaitable<void> finish_own_share(const shell::AppHandle& app) {
  auto finishing = screen::finish_share(app);
  co_await std::move(finishing);
}

boost::asio::awaitable<void> leave_running_call(const shell::AppHandle& app) {
  auto leaving = call::leave(app);
  co_await std::move(leaving);
}

std::vector<ViewerInput> take_open_views() {
  return screen::open_views().with([](std::map<std::string, screen::OpenView>& views) {
    std::vector<ViewerInput> out;
    // Frames are moved out of each view and the table is cleared inside the same `with` call, so a
    // viewer is never handed out twice.
    for (auto& [msg, view] : views) out.push_back(std::move(view.frames));
    views.clear();
    return out;
  });
}

Ending defaults() {
  Ending e;
  e.share_space = [] {
    return screen::ShareSlot::get().with(
        [](const screen::CurrentShare& s) { return s ? s->space : std::string(); });
  };
  e.finish_share = finish_own_share;
  e.take_viewers = take_open_views;
  e.call_in_space = [](std::string_view space) { return call::in_space(space); };
  e.leave_call = leave_running_call;
  e.exit = [](const shell::AppHandle& app, int code) { app.exit(code); };
  return e;
}

}  // namespace

Ending& ending() {
  static Ending e = defaults();
  return e;
}

boost::asio::awaitable<void> quit(const Ending& steps, const shell::AppHandle& app) {
  // Awaited before the viewers are taken.
  co_await steps.finish_share(app);
  for (ViewerInput& viewer : steps.take_viewers()) {
    // A viewer whose input is already closed refuses the record, and is passed over.
    (void)viewer->try_send(screen::close_record());
    viewer->close();
  }
  // Exit is requested only after this returns, so the call is ended before the event loop stops.
  co_await steps.leave_call(app);
  steps.exit(app, 0);
}

}  // namespace commands
