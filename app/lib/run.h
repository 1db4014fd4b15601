// The start of vokra-app: everything it does before it has a window.
//
// lib::run is the program: prepare_start, then the desktop shell for a normal start.
// prepare_start installs logging, answers --version, prepares the data folder, loads the
// settings and runs a one-shot mode (--create-company, --update-now, --probe, --check, in
// that precedence) or continues the normal start: the desktop entries, the spaces registry,
// the settings adjusted to it, VOKRA_ANCHOR_HOSTS, the current space, the update service and
// the AppState the shell is handed.
//
// Exit statuses: 0, a mode's own, or 101 when the spaces registry cannot be opened
// ("base local de Vokra: <error>" on standard error).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/lib/app_state.h"
#include "app/lib/instance_lock.h"
#include "app/shell/app_handle.h"

namespace lib {

inline constexpr std::string_view kDefaultLogFilter =
    "info,net::quic=warn,zelmar_net::discovery=warn";
inline constexpr std::string_view kStopRegistry = "base local de Vokra";
inline constexpr int kExitStop = 101;

// The process arguments, the program path first: as UTF-8 text (invalid bytes as U+FFFD),
// which every comparison uses, and as given (for the hand-off file after "--link").
struct StartArgs {
  std::vector<std::string> text;
  std::vector<std::string> raw;

  static StartArgs from_argv(int argc, char** argv);
  static StartArgs from_strings(std::vector<std::string> args);
  bool has(std::string_view arg) const;
};

// What the shell takes over from a normal start.
struct StartContext {
  StartArgs args;
  std::shared_ptr<AppState> state;
  bool background = false;  // --background with a space joined
  // Shared with the update service, which can speak to the front-end once the shell fills it.
  std::shared_ptr<shell::AppHandleSlot> app_slot;
  // Held for as long as the application runs.
  InstanceLock lock;
};

struct PrepareOptions {
  bool logging = true;
  bool modes = true;
  // The program path the desktop entries name; the running program's when unset.
  std::optional<std::filesystem::path> exe;
  // Asked right after the mode dispatch, without VOKRA_DATA: the status to end with when a
  // running instance took this start's arguments (0) or did not answer (1); nothing when this
  // start is the first.
  std::function<std::optional<int>(const StartArgs&)> hand_over;
};

// Either the status to end with, or a normal start for the shell.
using Prepared = std::variant<int, StartContext>;

Prepared prepare_start(StartArgs args, const PrepareOptions& options = {});

// The program: returns the process's exit status.
int run(int argc, char** argv);

// The hosts of a VOKRA_ANCHOR_HOSTS value: split at commas, blanks trimmed, empty pieces
// dropped, order and repeats kept.
std::vector<std::string> split_anchor_hosts(std::string_view value);

}  // namespace lib
