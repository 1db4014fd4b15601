// The lines of a viewer helper's output, as the reader thread cuts them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace screen {

// At most this many bytes of a helper's output line, its line feed not counted. A helper that
// writes without line feeds must not grow our memory without end.
inline constexpr std::size_t kMaxViewLine = 65536;

// The helper's output cut into lines at "\n", a "\r" before it dropped. A line longer than
// kMaxViewLine is consumed to its line feed and skipped: nothing of it is kept or handed on.
class LineSplitter {
 public:
  // Calls `line` for every whole line in `bytes`; stops early, and gives false, as soon as
  // `line` gives false.
  bool feed(std::string_view bytes, const std::function<bool(std::string)>& line);
  // The last line when the output ended without a line feed after it.
  std::optional<std::string> rest();

 private:
  std::string pending_;
  bool skipping_ = false;
};

}  // namespace screen
