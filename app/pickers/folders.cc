#include "app/pickers/folders.h"

#include "app/commands/folders.h"

namespace pickers {

std::filesystem::path pictures_dir() {
  return commands::user_folder(commands::UserFolder::pictures, "Pictures");
}

std::filesystem::path documents_dir() {
  return commands::user_folder(commands::UserFolder::documents, "");
}

std::unordered_set<std::string> path_set(const std::vector<views::GalleryFile>& files) {
  std::unordered_set<std::string> out;
  for (const auto& f : files) {
    if (!f.folder.empty()) out.insert(f.folder);
  }
  return out;
}

}  // namespace pickers
