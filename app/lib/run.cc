/*
 * Turns the process arguments into either an exit status or a StartContext for the desktop shell.
 * prepare_start keeps a fixed order. First come logging, --version and the data folder with its
 * instance lock; leftovers are cleared only while that lock is held. Then come the settings, the
 * one-shot modes and the hand-over to a running instance, followed by desktop registration. Last
 * come the spaces registry, the settings adjustment, the anchor hosts, the current space and the
 * update feed, which together build the AppState. The lock moves into the StartContext unless a
 * mode other than --check released it.
 */
#include "app/lib/run.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "app/lib/desktop_entry.h"
#include "app/lib/modes.h"
#include "app/lib/platform.h"
#include "app/shell/shell.h"
#include "base/fs.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "core/client/meta.h"
#include "core/model/unicode.h"

namespace lib {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kStagingDir = "staging";
constexpr std::string_view kLinkScheme = "vokra:";

// A variable set to the empty text counts as set, as data_dir also treats VOKRA_DATA.
bool has_env(const char* name) { return std::getenv(name) != nullptr; }

// VOKRA_LOG is used only when it is valid UTF-8 and its filter parses. Anything else gives
// kDefaultLogFilter, so a bad value never stops the start.
void init_logging() {
  const char* v = std::getenv("VOKRA_LOG");
  if (v != nullptr && json::is_valid_utf8(v) && base::log::filter_valid(v)) {
    base::log::init(v);
  } else {
    base::log::init(kDefaultLogFilter);
  }
}

// The error_code overload makes a missing or unremovable tree a silent no-op instead of an
// exception.
void remove_tree(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// Stored in every open space, then in the pending one; errors are skipped space by space.
void store_anchor_hosts(spaces::SpaceRegistry& reg) {
  const char* v = std::getenv("VOKRA_ANCHOR_HOSTS");
  // An unset or non-UTF-8 value leaves the stored hosts alone. An empty value splits to no hosts,
  // and that empty list is still stored.
  if (v == nullptr || !json::is_valid_utf8(v)) return;
  const std::vector<std::string> hosts = split_anchor_hosts(v);
  for (const auto& [id, c] : spaces::clients(reg)) (void)client::set_anchor_hosts(*c, hosts);
  if (auto pending = spaces::pending(reg)) (void)client::set_anchor_hosts(*pending, hosts);
}

// For open spaces A and B, a last_space of "B" gives "B", while an unknown or empty one gives "A".
// With no space open the result is "".
std::string choose_current_space(const std::vector<std::pair<std::string, spaces::ClientHandle>>& open,
                                 const std::string& last_space) {
  for (const auto& [id, c] : open) {
    if (id == last_space) return id;
  }
  return open.empty() ? std::string() : open.front().first;
}

// The first text argument that starts with "vokra:" is the start link; any later ones are ignored.
std::optional<std::string> start_link_of(const StartArgs& args) {
  for (const auto& a : args.text) {
    if (a.starts_with(kLinkScheme)) return a;
  }
  return std::nullopt;
}

// An empty result lets prepare_start go on with the hand-over and the normal start.
std::optional<int> run_mode(Mode mode, const StartArgs& args, const stdfs::path& data,
                            InstanceLock& lock) {
  // The modes are no instance: only --check needs the lock, for its registry open.
  if (mode != Mode::check) lock.release();
  switch (mode) {
    case Mode::create_company: return create_company_mode(args.text);
    case Mode::update_now: return update_now_mode();
    case Mode::probe: return probe_mode(args.text);
    case Mode::check: return check_mode(data, lock.held());
  }
  return std::nullopt;
}

}  // namespace

// argv[0], the program path, is kept as the first entry.
StartArgs StartArgs::from_argv(int argc, char** argv) {
  std::vector<std::string> raw;
  for (int i = 0; i < argc; ++i) raw.emplace_back(argv[i]);
  return from_strings(std::move(raw));
}

StartArgs StartArgs::from_strings(std::vector<std::string> args) {
  StartArgs out;
  // Decoding and re-encoding turns invalid bytes into U+FFFD in `text`, while `raw` keeps the
  // original bytes.
  for (const auto& a : args) out.text.push_back(text::encode_utf8(text::decode_utf8(a)));
  out.raw = std::move(args);
  return out;
}

bool StartArgs::has(std::string_view arg) const {
  for (const auto& a : text) {
    if (a == arg) return true;
  }
  return false;
}

std::vector<std::string> split_anchor_hosts(std::string_view value) {
  std::vector<std::string> out;
  // When no comma is left, substr(start, npos - start) takes the rest of the value, which ends the
  // loop after the last piece.
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece = text::trim(value.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

Prepared prepare_start(StartArgs args, const PrepareOptions& options) {
  if (options.logging) init_logging();
  // --version is answered before the data folder is created or locked.
  if (args.has("--version")) return version_mode();

  const stdfs::path data = data_dir();
  // A folder that cannot be made shows up as the registry's error below.
  (void)base::fs::create_private_dirs(data);
  // Without the lock another instance runs on this folder, and its files stay where they are.
  InstanceLock lock = InstanceLock::try_acquire(data);
  // With VOKRA_DATA set, the shared opened-files folder is not cleared. The hand-over to a running
  // instance and the desktop registration are skipped too.
  const bool own_data = has_env("VOKRA_DATA");
  // Leftovers are removed only under the lock, so the staging files and opened files of an
  // instance already running stay in place.
  if (lock.held()) {
    remove_tree(data / kStagingDir);
    if (!own_data) {
      if (auto tmp = open_temp_dir()) remove_tree(*tmp);
    }
  }
  commands::AppSettings loaded = commands::load_settings(data);

  if (options.modes) {
    if (auto mode = mode_of(args.text)) {
      if (auto status = run_mode(*mode, args, data, lock)) return *status;
    }
    if (!own_data && options.hand_over) {
      if (auto status = options.hand_over(args)) return *status;
    }
  }

  if (!own_data) {
    // options.exe, when given, replaces exe_path. A failure to find the program skips the
    // registration without an error.
    base::Result<stdfs::path> exe =
        options.exe ? base::Result<stdfs::path>(*options.exe) : exe_path();
    if (exe) {
      // Autostart is only switched on here, never off.
      if (loaded.autostart) (void)set_autostart(true, *exe);
      (void)register_url_scheme(*exe);
    }
  }

  // The registry gets its clean step only when this start holds the lock.
  auto reg = spaces::load(data, device_name(), std::string(kOsLabel), app_label(),
                          {.clean = lock.held()});
  // The message goes straight to file descriptor 2, and the start ends with kExitStop (101).
  if (!reg) {
    const std::string line = std::string(kStopRegistry) + ": " + reg.error().display() + "\n";
    (void)::write(2, line.data(), line.size());
    return kExitStop;
  }

  // The loaded settings are adjusted against the first open space and saved only when the
  // adjustment reports a change.
  commands::AppSettings settings = loaded;
  const auto open = spaces::clients(**reg);
  if (!open.empty() && commands::adjust_settings_at_start(settings, open.front().first)) {
    (void)commands::save_settings(data, settings);
  }
  store_anchor_hosts(**reg);
  std::string current = choose_current_space(open, settings.last_space);
  const bool joined = !spaces::is_empty(**reg);

  auto slot = shell::new_app_handle_slot();
  auto updates = update::feed_url(data, std::string(kVersion), update::detect_install_kind(), slot);
  std::optional<std::string> link = start_link_of(args);
  auto state = std::make_shared<AppState>(std::move(*reg), std::move(current), data,
                                          std::move(settings), std::move(updates),
                                          std::move(link));
  // --background is honoured only when a space is joined; otherwise the start is a normal one.
  const bool background = joined && args.has("--background");
  return StartContext{std::move(args), std::move(state), background, std::move(slot),
                      std::move(lock)};
}

int run(int argc, char** argv) {
  PrepareOptions options;
  options.hand_over = shell::hand_over_if_running;
  Prepared prepared = prepare_start(StartArgs::from_argv(argc, argv), options);
  // A status means a version, a mode or a hand-over ended the start; a StartContext goes to the
  // shell.
  if (auto* status = std::get_if<int>(&prepared)) return *status;
  return shell::run_app(std::move(std::get<StartContext>(prepared)));
}

}  // namespace lib
