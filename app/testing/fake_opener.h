// A desktop whose default handler for "http", "https" and "tel" addresses and for folders is a
// recorder: each address it is started with becomes one line of a file; "mailto" has none. GLib reads the XDG
// folders once a process, so there is one such desktop a process: instance() points the XDG
// variables at a temporary folder, for good, so GIO finds no other handler and a test never
// starts a real browser. Ask for it before anything in the process asks GLib for a folder.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace apptest {

class FakeOpener {
 public:
  static FakeOpener& instance() {
    static FakeOpener* opener = new FakeOpener({"x-scheme-handler/http", "x-scheme-handler/https",
                                                "x-scheme-handler/tel", "inode/directory"});
    opener->forget();
    return *opener;
  }

  std::filesystem::path record() const { return root_ / "opened"; }
  // Drops what was recorded so far.
  void forget() const {
    std::error_code ignored;
    std::filesystem::remove(record(), ignored);
  }

  // The addresses recorded so far, waiting up to `wait` until there are at least `count`.
  std::vector<std::string> opened(std::size_t count,
                                  std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::vector<std::string> lines;
      std::ifstream in(record());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count || std::chrono::steady_clock::now() >= until) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  explicit FakeOpener(std::initializer_list<std::string_view> types) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vokra-opener-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "data/applications");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "none");
    const auto recorder = root_ / "recorder";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record().string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream desktop(root_ / "data/applications/vokra-test-opener.desktop");
    desktop << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
            << " %u\nMimeType=";
    std::ofstream defaults(root_ / "config/mimeapps.list");
    defaults << "[Default Applications]\n";
    for (auto t : types) {
      desktop << t << ";";
      defaults << t << "=vokra-test-opener.desktop\n";
    }
    desktop << "\n";
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "none").c_str(), 1);
  }

  std::filesystem::path root_;
};

}  // namespace apptest
