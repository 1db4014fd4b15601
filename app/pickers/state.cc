#include "app/pickers/state.h"

#include <unordered_set>
#include <vector>

#include "base/sync/lock_rank.h"

namespace pickers {
namespace {

// A path's components, the root "/" as an empty first one. On Linux only "/" separates: "\" is
// a character of a name.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    start = end + 1;
  }
  return out;
}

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
};

base::sync::Guarded<PickerState>& state() {
  static base::sync::Guarded<PickerState> s(base::sync::Rank::leaf);
  return s;
}

void insert(PickerState& s, std::string_view path) {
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
  state().with([&](PickerState& s) { s.roots.emplace_back(folder); });
}

bool is_allowed(std::string_view path) {
  return state().with([&](PickerState& s) {
    if (s.picked.contains(key_of(path))) return true;
    const auto parts = components(path);
    for (auto c : parts) {
      if (c == "..") return false;
    }
    for (const auto& root : s.roots) {
      const auto r = components(root);
      if (r.size() <= parts.size() && std::equal(r.begin(), r.end(), parts.begin())) return true;
    }
    return false;
  });
}

std::size_t picked_count() {
  return state().with([](PickerState& s) { return s.picked.size(); });
}

}  // namespace pickers
