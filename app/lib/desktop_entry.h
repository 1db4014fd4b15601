// The desktop's two entries for this program, as XDG desktop files: starting with the session
// (autostart, with --background) and opening "vokra:" links (the URL scheme handler).
//
//   ${XDG_CONFIG_HOME:-~/.config}/autostart/com.zelmar.vokra.desktop
//   ${XDG_DATA_HOME:-~/.local/share}/applications/com.zelmar.vokra.desktop
//
// Both are written atomically with mode 0644. Blocks while the desktop's tools run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lib {

inline constexpr std::string_view kDesktopFileName = "com.zelmar.vokra.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/vokra";
inline constexpr std::string_view kErrExeNotForDesktop =
    "ruta del programa no válida para el escritorio";

// The program path as the Exec key of a desktop file takes it: quoted, with the quoting and the
// string escapes of the Desktop Entry rules, "%" doubled. A path with a control character or
// not in UTF-8 fails with "ruta del programa no válida para el escritorio".
base::Result<std::string> desktop_exec_path(const std::filesystem::path& exe);

std::filesystem::path autostart_file();
std::filesystem::path url_scheme_file();

// On: writes the autostart file for `exe`. Off: removes it (a missing file is fine).
base::Result<void> set_autostart(bool on, const std::filesystem::path& exe);
// The same for the running program; fails when its path cannot be found.
base::Result<void> set_autostart(bool on);

// Writes the handler file for `exe`, makes it the default for "vokra:" links (xdg-mime) and
// refreshes the folder's cache (update-desktop-database), 5 s each, their outcome ignored.
base::Result<void> register_url_scheme(const std::filesystem::path& exe);
// The same for the running program; nothing when its path cannot be found.
void register_url_scheme();

}  // namespace lib
