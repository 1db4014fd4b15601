// Which local files the page may see: the files the user picked in a dialog or dropped on a
// window, and everything under the folders the gallery covers. One set a process, forgotten at
// exit; the thumbnail scheme asks it for every file it serves.
//
// Paths are kept as given (no links resolved, letter case kept) and compared component by
// component: doubled separators, "." components after the first and a trailing "/" do not
// count. Thread-safe: one lock, held only for the look-up or insertion itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/views/views.h"

namespace pickers {

// Past this many picked files the set starts again empty, before the next insertion.
inline constexpr std::size_t kPickedBound = 1000;

void allow_path(std::string_view path);
void allow_paths(std::span<const std::string> paths);
// Adds a folder the gallery covers (with everything below it), unless an equal root is there.
void add_root(std::string_view folder);
// Whether an equal root is there.
bool has_root(std::string_view folder);

// At most this many gallery entries a page.
inline constexpr std::uint32_t kMaxPage = 500;

// Replaces the gallery list, the pictures found under the root last opened.
void set_files(std::vector<views::GalleryFile> files);
// One page of the gallery list: min(limit, 500) entries from `offset` on, of those whose
// `folder` equals `folder` byte for byte when it is given and not empty.
std::vector<views::GalleryFile> list_allowed(const std::optional<std::string>& folder, std::uint64_t offset,
                                             std::uint32_t limit);

// A picked file; else, when no component is "..", a path under a root (a root covers itself).
bool is_allowed(std::string_view path);

// How many picked files the set holds (for tests and diagnostics).
std::size_t picked_count();

}  // namespace pickers
