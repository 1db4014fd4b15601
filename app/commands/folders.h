// The user's folders that dialogs and saves start from: the desktop's own folder for the kind
// (XDG user dirs) when it gives valid UTF-8, else the home folder with a fallback name joined,
// else "." with that name. Nothing is created and nothing is tested for existence.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace commands {

enum class UserFolder { pictures, documents, downloads };

// The desktop's folder of `kind`, or nothing when it has none or it is not valid UTF-8.
std::optional<std::filesystem::path> known_folder(UserFolder kind);
// The home folder, with the same rule.
std::optional<std::filesystem::path> profile_folder();

// The known folder of `kind`; else the profile joined with `leaf` (the profile itself when
// `leaf` is empty); else "." joined with `leaf`.
std::filesystem::path user_folder(UserFolder kind, std::string_view leaf);

// Where save_file starts: Downloads, else the profile's "Downloads", else "./Downloads".
std::filesystem::path downloads_dir();

}  // namespace commands
