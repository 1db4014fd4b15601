// Where the application meets the desktop: its data folder, the device's name, the folder for
// opened files, the interface language and the dark look the system asks for, and the path of
// the running program.
//
// Nothing here logs. The language and theme queries never fail: what cannot be asked gives
// "en" and the light look.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/env.h"
#include "app/commands/settings.h"
#include "base/result.h"

namespace lib {

struct AppState;

inline constexpr std::string_view kErrUnsafeTempDir = "carpeta temporal no segura: ";
inline constexpr std::string_view kErrNoExePath = "ruta del programa desconocida";
// Each system query of the theme gives up after this long.
inline constexpr std::chrono::seconds kThemeQueryLimit{2};

// VOKRA_DATA as it stands when set, even empty or relative; else the per-user data folder.
std::filesystem::path data_dir();

// The host name, or "Linux" when there is none.
std::string device_name();

// The private folder for files handed to other programs: $XDG_RUNTIME_DIR/vokra-abrir when that
// is an absolute path, else ${TMPDIR:-/tmp}/vokra-abrir-<user> (USER, else USERNAME, else
// "vokra"). Created 0700. An entry already there is taken only when it is a real folder of
// this user that nobody else may enter; anything else fails with the I/O error
// "carpeta temporal no segura: <path>"; a creation error is "crear carpeta <path>" with the
// system's error as cause.
base::Result<std::filesystem::path> open_temp_dir();

// `path` created 0700 (its parents as needed) and checked as open_temp_dir checks its folder,
// with the same errors.
base::Result<std::filesystem::path> open_private_dir(const std::filesystem::path& path);

// One of the 21 interface languages, from the first non-empty of LC_ALL, LC_MESSAGES and LANG.
std::string system_language();
std::string system_language(const commands::Env& env);
// The language of the back-end's texts: the settings' own when set, else the system's.
std::string interface_language(const commands::AppSettings& s);
// The mapping alone: "es_MX.UTF-8" -> "es-MX", "nn_NO" -> "nb", "C" -> "en".
std::string language_for_locale(std::string_view locale);

// Whether the dark look applies: the settings' theme when it is "light" or "dark", else the
// system's choice. The settings lock is held only to copy the theme.
bool system_theme(AppState& state);
// The same for a theme text: the desktop portal's colour scheme when it answers, else
// gsettings' GNOME colour scheme; each query bounded by kThemeQueryLimit; failure: light.
bool system_theme_for(std::string_view theme);

// $APPIMAGE when it is an absolute path, else the running program's file.
base::Result<std::filesystem::path> exe_path();

}  // namespace lib
