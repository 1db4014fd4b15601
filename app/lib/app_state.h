// AppState: what every command, window handler and task of the running application shares.
// Built once by the start-up and kept until the process ends.
//
// Each mutable member has a lock of its own and no two are ever held at once. The settings
// lock is timed: the tray's text waits for it at most 300 ms and otherwise skips a refresh.
// Whoever changes the settings holds their lock from the change through the save of app.json.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/commands/settings.h"
#include "app/shell/app_handle.h"
#include "app/update/service.h"
#include "base/sync/lock_rank.h"
#include "core/spaces/registry.h"

namespace lib {

// The live settings behind their timed lock.
class SettingsCell {
 public:
  explicit SettingsCell(commands::AppSettings s) : value_(std::move(s)) {}

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  // f's result when the lock came within `wait`, else nothing.
  template <class F>
  auto try_with_for(std::chrono::milliseconds wait, F&& f)
      -> std::optional<decltype(f(std::declval<commands::AppSettings&>()))> {
    std::unique_lock lock(mu_, std::defer_lock);
    if (!lock.try_lock_for(wait)) return std::nullopt;
    return f(value_);
  }
  commands::AppSettings get() {
    return with([](const commands::AppSettings& s) { return s; });
  }

 private:
  std::timed_mutex mu_;
  commands::AppSettings value_;
};

// The channel the user has open: (space id, channel id).
using ActiveChannel = std::optional<std::pair<std::string, std::string>>;

struct AppState {
  AppState(std::shared_ptr<spaces::SpaceRegistry> registry, std::string current,
           std::filesystem::path data, commands::AppSettings s,
           std::shared_ptr<update::UpdateService> updates, std::optional<std::string> link)
      : spaces(std::move(registry)),
        current_space(base::sync::Rank::leaf, std::move(current)),
        data_dir(std::move(data)),
        settings(std::move(s)),
        update(std::move(updates)),
        start_link(base::sync::Rank::leaf, std::move(link)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::shared_ptr<spaces::SpaceRegistry> spaces;
  base::sync::Guarded<std::string> current_space;
  // Spaces whose session and notification forwarding were started.
  base::sync::Guarded<std::set<std::string>> woken{base::sync::Rank::leaf};
  const std::filesystem::path data_dir;
  SettingsCell settings;
  base::sync::Guarded<ActiveChannel> active{base::sync::Rank::leaf};
  std::shared_ptr<update::UpdateService> update;
  base::sync::Guarded<std::shared_ptr<shell::AppHandle>> app{base::sync::Rank::leaf};
  // The "vokra:" link of the start, until the front-end takes it.
  base::sync::Guarded<std::optional<std::string>> start_link;
  std::atomic<bool> focused{false};
  std::atomic<bool> installer_started{false};
};

}  // namespace lib
