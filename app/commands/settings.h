// AppSettings: the user's settings of one data folder, kept in `app.json` there.
//
// The file is one JSON object with the eighteen members below, in this order, written indented
// (two spaces a level, keys of maps sorted, no final newline) and read back by the record
// engine: members may come in any order, unknown keys are skipped, a member given twice or of
// the wrong type rejects the whole input, and the array form takes the members by position.
// The front-end gets the same record in the compact form.
//
// Writes go to `app.json.tmp`, synced and renamed over `app.json`, so a crash leaves either
// the old or the new record. A file that does not read is kept as `app.json.bad` before the
// first save replaces it: one bad value then costs the defaults for this run, not the user's
// own record for good.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace commands {

inline constexpr std::string_view kSettingsFile = "app.json";
inline constexpr std::string_view kSettingsTmp = "app.json.tmp";
inline constexpr std::string_view kSettingsBad = "app.json.bad";

struct AppSettings {
  std::string language;  // empty: the system's language
  std::string theme = "system";
  bool autostart = true;
  bool keep_in_tray = true;
  bool notifications = true;
  bool notify_all = false;
  bool sound = true;
  bool ai_notice_seen = false;  // older, global form of ai_notice_spaces
  std::string last_channel;     // older, single form of last_channels
  std::string last_space;
  std::map<std::string, std::string> last_channels;  // space id -> channel id
  std::vector<std::string> ai_notice_spaces;
  bool tray_hint_seen = false;
  std::string last_attach_dir;
  std::map<std::string, std::vector<std::string>> channel_order;  // space id -> channel ids
  std::map<std::string, std::vector<std::string>> dm_order;
  std::optional<bool> welcome_done;  // none: nothing decided yet
  std::vector<std::string> note_notice_spaces;

  static constexpr std::string_view kJsonName = "AppSettings";
  static constexpr auto json_fields() {
    using S = AppSettings;
    using StringMap = std::map<std::string, std::string>;
    using ListMap = std::map<std::string, std::vector<std::string>>;
    using List = std::vector<std::string>;
    return std::tuple{
        json::defaulted("language", &S::language, [] { return std::string(); }),
        json::defaulted("theme", &S::theme, [] { return std::string("system"); }),
        json::defaulted("autostart", &S::autostart, [] { return true; }),
        json::defaulted("keep_in_tray", &S::keep_in_tray, [] { return true; }),
        json::defaulted("notifications", &S::notifications, [] { return true; }),
        json::defaulted("notify_all", &S::notify_all, [] { return false; }),
        json::defaulted("sound", &S::sound, [] { return true; }),
        json::defaulted("ai_notice_seen", &S::ai_notice_seen, [] { return false; }),
        json::defaulted("last_channel", &S::last_channel, [] { return std::string(); }),
        json::defaulted("last_space", &S::last_space, [] { return std::string(); }),
        json::defaulted("last_channels", &S::last_channels, [] { return StringMap(); }),
        json::defaulted("ai_notice_spaces", &S::ai_notice_spaces, [] { return List(); }),
        json::defaulted("tray_hint_seen", &S::tray_hint_seen, [] { return false; }),
        json::defaulted("last_attach_dir", &S::last_attach_dir, [] { return std::string(); }),
        json::defaulted("channel_order", &S::channel_order, [] { return ListMap(); }),
        json::defaulted("dm_order", &S::dm_order, [] { return ListMap(); }),
        // Null reads as absent; a short array form leaves it absent too.
        json::defaulted<json::OptionalKind<json::Kind<bool>>>(
            "welcome_done", &S::welcome_done, [] { return std::optional<bool>(); }),
        json::defaulted("note_notice_spaces", &S::note_notice_spaces, [] { return List(); }),
    };
  }

  // The tool's record check: from_slice is read_settings_file, from_value settings_from_value.
  static base::Result<AppSettings> from_slice(std::span<const std::uint8_t> bytes);
  static base::Result<AppSettings> from_value(const json::Value& v);
  // Compact, members in table order (the boot payload's form).
  std::string serialize() const;
  // The file's form.
  std::string serialize_indented() const;
  std::string diag() const;

  bool operator==(const AppSettings&) const = default;
};

// One whole JSON text: the value, then only blanks.
base::Result<AppSettings> read_settings_file(std::string_view text);
// A parsed value (the set_settings argument): an object by keys or an array by position.
base::Result<AppSettings> settings_from_value(const json::Value& v);

// The settings of `data_dir`: the defaults when app.json is missing or does not read. Never
// fails and changes nothing on disk.
AppSettings load_settings(const std::filesystem::path& data_dir);

// Writes `s` as app.json (mode 0600) by way of app.json.tmp; first renames an app.json that
// does not read to app.json.bad. Returns the write's error, which callers may ignore: the live
// record keeps the change and the next save tries again.
base::Result<void> save_settings(const std::filesystem::path& data_dir, const AppSettings& s);

// The start-up adjustment, given the first open space: welcome_done decided, the older
// last_channel and ai_notice_seen moved into their per-space forms, last_space filled.
// Returns whether anything changed.
bool adjust_settings_at_start(AppSettings& s, std::string_view first_space);

}  // namespace commands
