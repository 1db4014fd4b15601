/*
 * Walks a gallery root depth-first through descriptors opened relative to it, collecting regular
 * picture files up to fixed limits of folders, files and depth, then sorts them newest first. Each
 * picture is labelled with the first-level folder it lies under, empty at the root, and
 * gallery_root groups those labels into counts and latest times for the summary.
 */
#include "app/pickers/gallery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "app/pickers/thumbs.h"

namespace pickers {
namespace {

struct FolderToVisit {
  std::string rel;  // below the root, "" for the root, always ending in "/" otherwise
  int depth = 0;
  // The first-level folder name that labels every picture below it; "" for the root itself.
  std::string folder;
};

bool newer(const views::GalleryFile& a, const views::GalleryFile& b) {
  if (a.mtime != b.mtime) return a.mtime > b.mtime;
  return a.name < b.name;
}

std::string last_name(const std::string& root) {
  std::string_view r = root;
  while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
  const auto slash = r.rfind('/');
  std::string_view name = slash == std::string_view::npos ? r : r.substr(slash + 1);
  // Trailing slashes are dropped first, so "/home/u/Fotos/" gives "Fotos"; "/" keeps its slash
  // and, having no name after it, returns the root text as is.
  return name.empty() ? root : std::string(name);
}

}  // namespace

GalleryScan scan_gallery(const std::string& root) {
  GalleryScan out;
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return out;
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  std::vector<FolderToVisit> stack{{"", 0, ""}};
  std::size_t folders = 0;
  while (!stack.empty() && !out.truncated) {
    FolderToVisit dir = std::move(stack.back());
    stack.pop_back();
    // A folder counts when taken off the stack, before it is opened, so the break leaves only the
    // root's descriptor to close.
    if (++folders > kMaxGalleryFolders) {
      out.truncated = true;
      break;
    }
    // Only folders that were no links when listed are opened, and never through a link now.
    const int fd = dir.rel.empty() ? ::dup(root_fd)
                                   : ::openat(root_fd, dir.rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      // Hidden names are skipped, which also drops the "." and ".." entries.
      if (name.starts_with('.')) continue;
      const bool picture = is_image_name(name);
      // A regular file whose name is no picture is skipped without a stat; every other entry type
      // is decided by the stat below.
      if (e->d_type == DT_REG && !picture) continue;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (dir.depth < kMaxGalleryDepth) {
          stack.push_back({dir.rel + std::string(name) + "/", dir.depth + 1,
                           dir.depth == 0 ? std::string(name) : dir.folder});
        }
        continue;
      }
      if (!picture) continue;
      // A link with a picture name is followed here, and its target must be a non-empty regular
      // file; links to folders are never pushed, since the no-follow stat saw a link.
      if (S_ISLNK(st.st_mode) && ::fstatat(fd, e->d_name, &st, 0) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;
      views::GalleryFile f;
      f.path = prefix + dir.rel + std::string(name);
      f.name = std::string(name);
      f.mtime = std::max<std::int64_t>(0, st.st_mtim.tv_sec);
      f.size = static_cast<std::uint64_t>(st.st_size);
      f.folder = dir.folder;
      out.files.push_back(std::move(f));
      if (out.files.size() >= kMaxGalleryFiles) {
        out.truncated = true;
        break;
      }
    }
    ::closedir(d);
  }
  ::close(root_fd);
  std::sort(out.files.begin(), out.files.end(), newer);
  return out;
}

views::GalleryRoot gallery_root(const std::string& root, const GalleryScan& scan, std::uint64_t ms) {
  views::GalleryRoot g;
  g.root = root;
  g.root_name = last_name(root);
  struct stat st {};
  g.exists = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  g.total = scan.files.size();
  g.truncated = scan.truncated;
  std::map<std::string_view, views::GalleryFolder> groups;
  for (const auto& f : scan.files) {
    if (f.folder.empty()) continue;
    auto& group = groups[f.folder];
    // The first file of a folder sets latest whatever its time; later files only raise it.
    if (group.count++ == 0 || f.mtime > group.latest) group.latest = f.mtime;
  }
  for (auto& [name, group] : groups) {
    group.rel = std::string(name);
    group.name = group.rel;
    g.folders.push_back(std::move(group));
  }
  // The map gave them by name; a stable sort keeps that order among equal times.
  std::stable_sort(g.folders.begin(), g.folders.end(),
                   [](const auto& a, const auto& b) { return a.latest > b.latest; });
  g.ms = ms;
  return g;
}

}  // namespace pickers
