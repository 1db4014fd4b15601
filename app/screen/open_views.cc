#include "app/screen/open_views.h"

#include <optional>
#include <utility>

#include "app/call/control.h"
#include "app/screen/sharebar.h"

namespace screen {

OpenViews& OpenViews::get() {
  static OpenViews views;
  return views;
}

std::string close_record() {
  json::Value close = json::Value::object();
  close.set("ev", "close");
  return call::command_record(close);
}

void finish_share(const shell::AppHandle& app, ShareSlot& slot) {
  std::optional<CurrentShare> taken = slot.with([](std::optional<CurrentShare>& cur) {
    return std::exchange(cur, std::nullopt);
  });
  if (!taken) return;
  if (auto bar = app.window(kShareBarLabel)) bar->close();
  std::string view;
  write_share_view(view, share_state(slot));
  app.emit("screen", std::move(view));
}

}  // namespace screen
