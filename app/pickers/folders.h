// The folders the picker dialogs start from, and the folder set of a gallery listing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/views/views.h"

namespace pickers {

// Pictures, else the profile's "Pictures", else "./Pictures".
std::filesystem::path pictures_dir();
// Documents, else the profile itself, else ".".
std::filesystem::path documents_dir();

// `path` when it is an existing folder (links followed), else the profile, else ".".
std::filesystem::path default_folder(const std::filesystem::path& path);

// One info record of target vokra_app_lib::pickers.
void trace_event(std::string_view message);

// The distinct non-empty `folder` texts of `files`, compared byte for byte.
std::unordered_set<std::string> path_set(const std::vector<views::GalleryFile>& files);

}  // namespace pickers

namespace commands {

// A path in `folder` (created with its parents; failures show when the caller writes) for a
// new file named like `name`: the name itself when free, else stem + " (n)" + extension for
// the first free n, the extension being from the last "." on ("archivo.tar (1).gz",
// " (1).bashrc"). Nothing is reserved.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace commands
