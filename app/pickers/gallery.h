// The picture gallery: a scan of a root folder for pictures, kept in the picker state for
// paging, and the preview of one picture the page may see.
//
// The scan is bounded (5000 folders with the root, 50000 pictures, 6 levels below the root),
// skips names that begin with ".", never enters a linked folder, and lists a linked picture
// with its target's size and time. Blocking: the commands run it on the blocking pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/views/views.h"

namespace pickers {

inline constexpr std::size_t kMaxGalleryFolders = 5000;
inline constexpr std::size_t kMaxGalleryFiles = 50000;
inline constexpr int kMaxGalleryDepth = 6;

struct GalleryScan {
  std::vector<views::GalleryFile> files;  // newest first, then by name
  bool truncated = false;                 // a bound stopped the scan
};

// The pictures under `root`: not empty, named png, jpg, jpeg, webp, gif or bmp in any case,
// each with the root's subfolder it lies under ("" directly in the root); mtime before 1970
// reads 0. A root that cannot be read gives nothing.
GalleryScan scan_gallery(const std::string& root);

// The summary of a scan: the root's last component as its name, one folder entry per
// non-empty `folder` (newest `latest` first, then by name), `ms` as given.
views::GalleryRoot gallery_root(const std::string& root, const GalleryScan& scan, std::uint64_t ms);

}  // namespace pickers
