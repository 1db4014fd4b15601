/*
 * Reads, writes and adjusts the settings record of a data folder. Every read goes through the JSON
 * record engine with AppSettings' field table. load_settings falls back to the defaults on any
 * failure, while save_settings first sets aside an app.json that does not read and then writes
 * through the temporary file.
 */
#include "app/commands/settings.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/encoding.h"
#include "base/fs.h"

namespace commands {
namespace {

namespace stdfs = std::filesystem;

// The whole file, or nothing when it cannot be read (missing, a folder, no access).
std::optional<std::string> read_whole(const stdfs::path& path) {
  std::error_code ec;
  // With the error_code overload, a missing path or a folder gives false instead of throwing.
  if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file is how the read ends normally; only badbit marks a read error.
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Whether a save would replace a file that holds something other than a settings record.
bool holds_unreadable_file(const stdfs::path& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link still counts as something present.
  const auto st = stdfs::symlink_status(path, ec);
  // Only a path that is absent, or whose status cannot be taken, needs no keeping; a folder or
  // unreadable file then fails read_whole and counts as unreadable.
  if (ec || st.type() == stdfs::file_type::not_found) return false;
  auto bytes = read_whole(path);
  return !bytes || !read_settings_file(*bytes);
}

}  // namespace

base::Result<AppSettings> AppSettings::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<AppSettings>(bytes);
}

base::Result<AppSettings> AppSettings::from_value(const json::Value& v) {
  return json::from_value<AppSettings>(v);
}

std::string AppSettings::serialize() const { return json::serialize(*this); }
std::string AppSettings::serialize_indented() const { return json::serialize_indented(*this); }
std::string AppSettings::diag() const { return json::diag_text(*this); }

base::Result<AppSettings> read_settings_file(std::string_view text) {
  return json::from_str<AppSettings>(text);
}

base::Result<AppSettings> settings_from_value(const json::Value& v) {
  return AppSettings::from_value(v);
}

AppSettings load_settings(const stdfs::path& data_dir) {
  auto bytes = read_whole(data_dir / kSettingsFile);
  if (!bytes) return AppSettings{};
  auto read = read_settings_file(*bytes);
  return read ? std::move(*read) : AppSettings{};
}

base::Result<void> save_settings(const stdfs::path& data_dir, const AppSettings& s) {
  const stdfs::path file = data_dir / kSettingsFile;
  if (holds_unreadable_file(file)) {
    // Kept for the user to mend; a failed rename leaves it to be overwritten as before.
    (void)std::rename(file.c_str(), (data_dir / kSettingsBad).c_str());
  }
  return base::fs::write_file_atomic(file, data_dir / kSettingsTmp, s.serialize_indented(), 0600);
}

// Each step only fills what is unset, so a second run returns false. Example:
// {"last_channel":"C","ai_notice_seen":true} with first space S becomes last_channels {S: C},
// last_channel empty, ai_notice_spaces [S], last_space S, welcome_done true.
bool adjust_settings_at_start(AppSettings& s, std::string_view first_space) {
  bool changed = false;
  if (!s.welcome_done) {
    s.welcome_done = true;
    changed = true;
  }
  // The older member moves only while the per-space map is empty; otherwise it stays as it is.
  if (!s.last_channel.empty() && s.last_channels.empty()) {
    s.last_channels.emplace(std::string(first_space), std::move(s.last_channel));
    s.last_channel.clear();
    changed = true;
  }
  // ai_notice_seen itself stays true; only the per-space list is filled.
  if (s.ai_notice_seen && s.ai_notice_spaces.empty()) {
    s.ai_notice_spaces.emplace_back(first_space);
    changed = true;
  }
  if (s.last_space.empty()) {
    s.last_space = std::string(first_space);
    changed = true;
  }
  return changed;
}

}  // namespace commands
