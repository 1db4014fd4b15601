// The update service of the running application: where its feed is, which version runs, how
// it was installed and where the update process stands. Nothing checks, downloads or installs
// yet: a state other than "idle" comes only from the tests' VOKRA_TEST_UPDATE_STATE.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "app/shell/app_handle.h"
#include "base/json/value.h"
#include "base/result.h"
#include "base/sync/lock_rank.h"

namespace update {

inline constexpr std::string_view kErrUnsupported = "sin soporte todavía: actualizar";
inline constexpr std::string_view kEventUpdate = "update";

// Where the update process stands, as the front-end reads it: a JSON object tagged by "state"
// with the members of its variant (absent optional members written null).
struct UpdateState {
  struct Idle {};
  struct Checking {};
  struct UpToDate {
    std::int64_t at = 0;  // Unix ms of the check
  };
  struct Available {
    std::string version;
    std::string notes;
    std::optional<std::string> kind;  // the package key for this installation
    std::optional<std::string> page;
    std::optional<std::uint64_t> size;
    bool important = false;
  };
  struct Downloading {
    std::string version;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  struct Ready {
    std::string version;
    std::string path;  // the verified package
    std::string notes;
    bool important = false;
  };
  struct Failed {
    std::string error;
  };
  using Variant = std::variant<Idle, Checking, UpToDate, Available, Downloading, Ready, Failed>;

  Variant value;

  UpdateState() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V>
  UpdateState(V v) : value(std::move(v)) {}

  // "idle", "checking", "upToDate", "available", "downloading", "ready" or "failed".
  std::string_view tag() const;
};

json::Value serialize_update_state(const UpdateState& s);
// The JSON form read back; a missing or mistyped member fails with the reader's text.
base::Result<UpdateState> parse_update_state(std::string_view text);

struct UpdateService {
  std::string feed;
  std::filesystem::path data_dir;
  std::string version;
  std::optional<std::string> install_kind;
  base::sync::Guarded<UpdateState> state{base::sync::Rank::leaf};
  // Filled by the shell once it is up, so that the service can tell the front-end.
  std::shared_ptr<shell::AppHandleSlot> app;
};

// Replaces the state, then, with no lock held, tells the front-end (emit_update).
void set_state(UpdateService& service, UpdateState state);

// "update" with null to every page once the slot holds the application; nothing before.
void emit_update(shell::AppHandleSlot& slot);

// False under VOKRA_NO_UPDATE; with VOKRA_DATA set, true only when VOKRA_UPDATE_FEED is set
// too. Only the presence of the variables counts.
bool updates_enabled();

// How this copy was installed, worked out once per process: VOKRA_UPDATE_KIND when set to UTF-8
// text (that text, or nothing when empty), else named from the installation's probe (logged).
std::optional<std::string> detect_install_kind();

// A terminal command that installs the package by hand: apt for the kind "deb" or a path
// ending ".deb", else dnf; the path as one single-quoted shell word.
std::string manual_install_command(std::string_view path);
std::string manual_install_command(std::string_view path, const std::optional<std::string>& kind);

// The feed the service reads: VOKRA_UPDATE_FEED when it is an https address, or an http
// address on 127.0.0.1 or localhost; else the built-in feed.
std::string feed_address();

// A new service in state "idle" (with VOKRA_DATA set, VOKRA_TEST_UPDATE_STATE when it reads as
// a state). `app` may be null (the one-shot modes).
std::shared_ptr<UpdateService> feed_url(std::filesystem::path data_dir, std::string version,
                                        std::optional<std::string> install_kind,
                                        std::shared_ptr<shell::AppHandleSlot> app);

// The verified package of a "ready" state, else nothing.
std::optional<std::filesystem::path> ready_package(UpdateService& service);

// The --update-now flow: not there yet, so it says so on standard error and returns 1, the
// status the process ends with.
int update_now();

}  // namespace update
