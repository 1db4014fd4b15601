// The folders the picker dialogs start from, and the folder set of a gallery listing.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/views/views.h"

namespace pickers {

// Pictures, else the profile's "Pictures", else "./Pictures".
std::filesystem::path pictures_dir();
// Documents, else the profile itself, else ".".
std::filesystem::path documents_dir();

// The distinct non-empty `folder` texts of `files`, compared byte for byte.
std::unordered_set<std::string> path_set(const std::vector<views::GalleryFile>& files);

}  // namespace pickers
