/*
 * Resolves the folders that dialogs and saves start from, using GLib's user-directory and
 * home-directory lookups. A lookup counts only when it gives non-empty, valid UTF-8 text.
 * Otherwise the code falls back from the special folder to home joined with a leaf name, and then
 * to "." joined with that leaf.
 */
#include "app/commands/folders.h"

#include <glib.h>

namespace commands {
namespace {

std::optional<std::filesystem::path> valid(const char* dir) {
  // Null, empty and invalid-UTF-8 answers all count as no folder, so callers fall back instead of
  // using a broken path.
  if (dir == nullptr || *dir == '\0' || !g_utf8_validate(dir, -1, nullptr)) return std::nullopt;
  return std::filesystem::path(dir);
}

GUserDirectory directory_of(UserFolder kind) {
  switch (kind) {
    case UserFolder::pictures: return G_USER_DIRECTORY_PICTURES;
    case UserFolder::documents: return G_USER_DIRECTORY_DOCUMENTS;
    case UserFolder::downloads: return G_USER_DIRECTORY_DOWNLOAD;
  }
  // Reached only when `kind` holds a value outside the three enumerators; documents is then used.
  return G_USER_DIRECTORY_DOCUMENTS;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(UserFolder kind) {
  return valid(g_get_user_special_dir(directory_of(kind)));
}

std::optional<std::filesystem::path> profile_folder() { return valid(g_get_home_dir()); }

std::filesystem::path user_folder(UserFolder kind, std::string_view leaf) {
  if (auto dir = known_folder(kind)) return *dir;
  // Example: with no XDG download folder and home "/home/a", downloads_dir gives
  // "/home/a/Downloads"; with neither, "./Downloads".
  std::filesystem::path base = profile_folder().value_or(".");
  if (leaf.empty()) return base;
  return base / leaf;
}

std::filesystem::path downloads_dir() { return user_folder(UserFolder::downloads, "Downloads"); }

}  // namespace commands
