// The update service of the running application: where its feed is, which version runs, how
// it was installed and where the update process stands. Only its first state exists yet:
// nothing checks, downloads or installs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_handle.h"
#include "base/sync/lock_rank.h"

namespace update {

inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kErrUnsupported = "sin soporte todavía: actualizar";

// Where the update process stands: its `state` text, and for "ready" the verified package.
struct UpdateState {
  std::string state = std::string(kStateIdle);
  std::optional<std::filesystem::path> path;
};

struct UpdateService {
  std::string feed;
  std::filesystem::path data_dir;
  std::string version;
  std::optional<std::string> install_kind;
  base::sync::Guarded<UpdateState> state{base::sync::Rank::leaf};
  // Filled by the shell once it is up, so that the service can tell the front-end.
  std::shared_ptr<shell::AppHandleSlot> app;
};

// False under VOKRA_NO_UPDATE; with VOKRA_DATA set, true only when VOKRA_UPDATE_FEED is set
// too. Only the presence of the variables counts.
bool updates_enabled();

// How this copy was installed, worked out once per process: VOKRA_UPDATE_KIND when set and not
// empty, else nothing.
std::optional<std::string> detect_install_kind();

// The feed the service reads: VOKRA_UPDATE_FEED when it is an https address, or an http
// address on 127.0.0.1 or localhost; else the built-in feed.
std::string feed_address();

// A new service in state "idle". `app` may be null (the one-shot modes).
std::shared_ptr<UpdateService> feed_url(std::filesystem::path data_dir, std::string version,
                                        std::optional<std::string> install_kind,
                                        std::shared_ptr<shell::AppHandleSlot> app);

// The verified package of a "ready" state, else nothing.
std::optional<std::filesystem::path> ready_package(UpdateService& service);

// The --update-now flow: not there yet, so it says so on standard error and returns 1, the
// status the process ends with.
int update_now();

}  // namespace update
