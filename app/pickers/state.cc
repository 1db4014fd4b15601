/*
 * Keeps the process-wide picker state behind one guarded lock: a set of picked file keys, a list
 * of gallery roots and the gallery list. Paths are split into components, so the picked-set key
 * and the root comparison agree on which paths are equal. Each exported function takes the lock
 * for one look-up or change.
 */
#include "app/pickers/state.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/sync/lock_rank.h"

namespace pickers {
namespace {

// A path's components, the root "/" as an empty first one. On Linux only "/" separates: "\" is
// a character of a name.
std::vector<std::string_view> components(std::string_view path) {
  // "/home//ana/./x/" gives "", "home", "ana", "x". Empty parts drop, and "." drops unless it is
  // first, as in "./a". ".." is kept as a component and never resolved.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back();
  std::size_t start = 0;
  // The bound includes path.size(), so the text after the last "/" is read as a final component.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    start = end + 1;
  }
  return out;
}

// Joins the components, each followed by "/". "/home/ana" and "/home//ana/" both give
// "/home/ana/", while "home/ana" gives "home/ana/", so a relative path never matches an absolute
// one.
std::string key_of(std::string_view path) {
  std::string key;
  for (auto c : components(path)) {
    key += c;
    key += '/';
  }
  return key;
}

struct PickerState {
  std::unordered_set<std::string> picked;
  std::vector<std::string> roots;
  std::vector<views::GalleryFile> files;
};

bool root_there(const PickerState& s, std::string_view folder) {
  const auto want = components(folder);
  for (const auto& r : s.roots) {
    if (components(r) == want) return true;
  }
  return false;
}

base::sync::Guarded<PickerState>& state() {
  // Created on first use, with the leaf lock rank.
  static base::sync::Guarded<PickerState> s(base::sync::Rank::leaf);
  return s;
}

void insert(PickerState& s, std::string_view path) {
  // The set is cleared only when it already holds more than the bound. The 1001st member is kept,
  // and the next insertion starts from empty.
  if (s.picked.size() > kPickedBound) s.picked.clear();
  s.picked.insert(key_of(path));
}

}  // namespace

void allow_path(std::string_view path) {
  state().with([&](PickerState& s) { insert(s, path); });
}

void allow_paths(std::span<const std::string> paths) {
  state().with([&](PickerState& s) {
    for (const auto& p : paths) insert(s, p);
  });
}

void add_root(std::string_view folder) {
  state().with([&](PickerState& s) {
    if (!root_there(s, folder)) s.roots.emplace_back(folder);
  });
}

bool has_root(std::string_view folder) {
  return state().with([&](PickerState& s) { return root_there(s, folder); });
}

void set_files(std::vector<views::GalleryFile> files) {
  // Swapped, so that the old list is freed after the lock is released.
  state().with([&](PickerState& s) { s.files.swap(files); });
}

std::vector<views::GalleryFile> list_allowed(const std::optional<std::string>& folder, std::uint64_t offset,
                                             std::uint32_t limit) {
  // A limit of 0 gives an empty page.
  const std::size_t page = std::min(limit, kMaxPage);
  return state().with([&](PickerState& s) {
    std::vector<views::GalleryFile> out;
    if (page == 0) return out;
    // With a filter, `offset` counts only the matching entries, so the whole list is walked. An
    // empty filter string means no filter.
    if (folder && !folder->empty()) {
      std::uint64_t skipped = 0;
      for (const auto& f : s.files) {
        if (f.folder != *folder) continue;
        if (skipped < offset) {
          ++skipped;
          continue;
        }
        out.push_back(f);
        if (out.size() == page) break;
      }
      return out;
    }
    // Without a filter the page is a slice: 700 entries, offset 650 and limit 1000 give min(500,
    // 50) = 50.
    if (offset >= s.files.size()) return out;
    const auto first = s.files.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto n = std::min<std::size_t>(page, s.files.size() - offset);
    out.assign(first, first + static_cast<std::ptrdiff_t>(n));
    return out;
  });
}

bool is_allowed(std::string_view path) {
  return state().with([&](PickerState& s) {
    // A picked key matches before the ".." check, so that check applies only to root coverage.
    if (s.picked.contains(key_of(path))) return true;
    const auto parts = components(path);
    for (auto c : parts) {
      if (c == "..") return false;
    }
    for (const auto& root : s.roots) {
      const auto r = components(root);
      // Whole components must match, so "/srv/Fotos2" is not under "/srv/Fotos". A root with the
      // same components as the path covers it.
      if (r.size() <= parts.size() && std::equal(r.begin(), r.end(), parts.begin())) return true;
    }
    return false;
  });
}

std::size_t picked_count() {
  return state().with([](PickerState& s) { return s.picked.size(); });
}

}  // namespace pickers
