/*
 * Resolves the folders the picker dialogs start in, logs picker events, collects gallery folder
 * labels, and finds free file names inside a folder.
 */
#include "app/pickers/folders.h"

#include "app/commands/folders.h"
#include "base/log.h"

namespace pickers {

std::filesystem::path pictures_dir() {
  return commands::user_folder(commands::UserFolder::pictures, "Pictures");
}

std::filesystem::path documents_dir() {
  return commands::user_folder(commands::UserFolder::documents, "");
}

std::filesystem::path default_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // An error such as a missing path leaves is_directory false through ec instead of throwing.
  if (std::filesystem::is_directory(path, ec)) return path;
  if (auto home = commands::profile_folder()) return *home;
  return ".";
}

void trace_event(std::string_view message) { base::log::get("vokra_app_lib::pickers")->info("{}", message); }

std::unordered_set<std::string> path_set(const std::vector<views::GalleryFile>& files) {
  std::unordered_set<std::string> out;
  for (const auto& f : files) {
    // Files at the gallery root carry an empty folder and are left out.
    if (!f.folder.empty()) out.insert(f.folder);
  }
  return out;
}

}  // namespace pickers

namespace commands {

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path candidate = folder / name;
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  // symlink_status makes even a dangling link count as taken; with "foto.png" and "foto (1).png"
  // present, n reaches 2 and "foto (2).png" comes back.
  for (std::uint64_t n = 1; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n) {
    candidate = folder / (std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext));
  }
  return candidate;
}

}  // namespace commands
