// The gallery scan against a bare walk of the same tree: gallery_open over 5000 folders and
// 50000 pictures (the command's whole body through commands::dispatch), beside a bare fstatat
// walk of the tree with a std::sort of the entries. Goal: at most 1.5x the bare time. Best of
// three runs each, after one warming walk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/lib/testing_app.h"
#include "app/pickers/state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The root and 4999 folders below it (100 top folders, 4899 subfolders), 10 pictures in each.
void make_tree(const fs::path& root) {
  // One counter across every fill call numbers the pictures p0 to p49999 across the whole tree, so
  // no two files share a name; for example, the root gets p0 to p9 and f0 gets p10 to p19.
  int n = 0;
  auto fill = [&](const fs::path& dir) {
    fs::create_directories(dir);
    for (int i = 0; i < 10; ++i) std::ofstream(dir / ("p" + std::to_string(n++) + ".jpg")) << "x";
  };
  fill(root);
  for (int a = 0; a < 100; ++a) {
    const fs::path top = root / ("f" + std::to_string(a));
    fill(top);
    for (int b = 1; b < 50; ++b) {
      // Skipping f0/s49 brings the tree to exactly 5000 folders (root, 100 top folders, 4899
      // subfolders), which is the 50000 pictures that bare and ours check for.
      if (a == 0 && b == 49) continue;
      fill(top / ("s" + std::to_string(b)));
    }
  }
}

struct Entry {
  std::string path;
  std::int64_t mtime;
  std::uint64_t size;
};

// Opens rel relative to the parent descriptor, then records files as it reads. It recurses into
// subfolders only after readdir ends, passing its own descriptor as their parent.
void walk(int parent, const std::string& rel, std::vector<Entry>& out) {
  const int fd = ::openat(parent, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  std::vector<std::string> subs;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", along with every hidden name.
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // Symlinks are stat'd as themselves, so they are never followed into directories. Entries
    // whose stat fails are dropped.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) subs.emplace_back(e->d_name);
    else out.push_back({rel + "/" + e->d_name, st.st_mtim.tv_sec, static_cast<std::uint64_t>(st.st_size)});
  }
  for (const auto& s : subs) walk(fd, s, out);
  ::closedir(d);
}

double bare(const fs::path& root) {
  const auto start = Clock::now();
  std::vector<Entry> out;
  walk(AT_FDCWD, root.string(), out);
  // Newest first, with equal mtimes ordered by path, so the order is fully determined.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.path < b.path;
  });
  if (out.size() != 50000) std::fprintf(stderr, "bare walk found %zu\n", out.size());
  return seconds_since(start);
}

// Times the dispatch up to its reply. The promise blocks until the reply callback delivers an
// answer, on whatever thread sends it.
double ours(const std::shared_ptr<shell::AppHandle>& app, const fs::path& root) {
  const auto start = Clock::now();
  std::promise<shell::Reply::Answer> got;
  shell::CommandCall c;
  c.name = "gallery_open";
  json::Value args = json::Value::object();
  args.set("root", json::Value(root.string()));
  c.args = args;
  c.app = app;
  c.reply = shell::Reply([&](shell::Reply::Answer a) { got.set_value(std::move(a)); });
  commands::dispatch(std::move(c));
  auto a = got.get_future().get();
  // A failed or short answer is printed, but its time still counts.
  if (!a.ok || a.text.find("\"total\":50000") == std::string::npos) std::fprintf(stderr, "gallery_open: %.200s\n", a.text.c_str());
  return seconds_since(start);
}

}  // namespace

int main() {
  apptest::TempDir dir;
  const fs::path root = dir.path() / "Pictures";
  make_tree(root);
  auto state = apptest::new_state(dir.path());
  auto app = std::make_shared<shell::AppHandle>(std::make_shared<apptest::RecordingHost>(state));
  pickers::add_root(root.string());
  // The warming walk; its time is discarded.
  bare(root);
  // Starting at 1e9 lets the first run's time become the minimum.
  double a = 1e9, b = 1e9;
  for (int run = 0; run < 3; ++run) {
    a = std::min(a, ours(app, root));
    b = std::min(b, bare(root));
  }
  std::printf("gallery_open %.1f ms, bare fstatat walk + sort %.1f ms: %.3fx (goal <= 1.5x)\n", a * 1000, b * 1000,
              a / b);
  return 0;
}
