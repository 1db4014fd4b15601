// The desktop's file and folder dialogs, as the picker commands open them.
//
// A dialog runs on the main loop (a GtkFileChooserNative, above the main window when it
// exists) and its answer wakes the awaiting task, so neither a thread of the runtime nor the
// main loop waits for the user. Every failure (no shell, a dialog that cannot be shown) is the
// same as a cancelled dialog: no paths.
//
// Test seam: with VOKRA_DATA set, VOKRA_TEST_PICK=DIR replaces the dialog. Each request is
// appended to DIR/asked.jsonl as {"kind","title","start","filter","name"}, and the first line
// of DIR/answers.jsonl (a JSON array of paths) is the answer and is removed; none left means
// cancelled.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace shell {
class AppHandle;
}

namespace pickers {

struct PickOptions {
  std::string title;
  std::filesystem::path start_folder;
  // Display name and extensions without the dot.
  std::optional<std::pair<std::string, std::vector<std::string>>> filter;
  bool multiple = false;
  bool folder = false;
  // A save dialog proposing `name`, which confirms before it replaces a file.
  bool save = false;
  std::string name;
};

// The chosen paths as text (invalid UTF-8 as U+FFFD): at most one unless `multiple`.
boost::asio::awaitable<std::vector<std::string>> pick(std::shared_ptr<shell::AppHandle> app, PickOptions options);

// The request's line in the test seam's asked.jsonl.
std::string asked_line(const PickOptions& options);

}  // namespace pickers
