// The one-shot modes of vokra-app: each prints one result and gives the status the process
// ends with, without a window.
//
//   --version                  "Vokra 0.5.3"                                            0
//   --create-company [N [A]]   the new company as JSON; its error on standard error     0 / 3
//   --update-now               the update flow's own lines                              its own
//   --probe [HOST]             {"ok":..,"probe":{..}} or {"addr":..,"error":..,"ok":false}  0 / 1
//   --check                    "Vokra 0.5.3: OK · datos D · unido: B · empresas: N"     0 / 1
//
// JSON lines are compact with members in byte order. Errors are written with their causes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

inline constexpr std::string_view kAppName = "Vokra";
inline constexpr std::string_view kVersion = VOKRA_VERSION;
// How this device names its system to spaces and to the front-end.
inline constexpr std::string_view kOsLabel = "linux";
inline constexpr int kExitCreateFailed = 3;

// "Vokra 0.5.3": what this device tells every space it opens.
std::string app_label();

enum class Mode { create_company, update_now, probe, check };

// The mode the arguments ask for, by precedence; nothing for a normal start. --version is
// answered before, and apart from, these.
std::optional<Mode> mode_of(const std::vector<std::string>& args);

int version_mode();
// Opens the registry as a normal start would (clearing away left and unfinished spaces only
// with `clean`) and reports on it.
int check_mode(const std::filesystem::path& data_dir, bool clean);
// The host after the first "--probe", else the maker's public anchor.
int probe_mode(const std::vector<std::string>& args);
// The two arguments after the first "--create-company"; "" and "Admin" where missing.
int create_company_mode(const std::vector<std::string>& args);
int update_now_mode();

// A path as text: invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& p);

}  // namespace lib
