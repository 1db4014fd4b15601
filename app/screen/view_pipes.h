// The two threads that carry a running viewer helper's pipes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/sync/channel.h"

namespace screen {

// Thread body: writes each buffer of `in` (already framed records) to the helper's standard
// input `fd` until the channel is closed and drained or a write fails; then raises
// `input_closed`, closes `in` and closes `fd`, which the helper sees as the end of its input.
void view_writer(std::shared_ptr<base::sync::Channel<std::string>> in, int fd,
                 std::shared_ptr<std::atomic<bool>> input_closed);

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

// Thread body: reads the helper's standard output `fd` line by line (LineSplitter) and sends
// each line that parses as JSON on `out`; a line that does not parse is skipped, one that is
// not UTF-8 ends the reading like a read error. At the end closes `fd`,
// sends {"ev":"closed"} and closes `out`. A closed `out` means the viewing flow is gone:
// reading stops at once and nothing more is sent.
void view_reader(int fd, std::shared_ptr<base::sync::Channel<json::Value>> out);

}  // namespace screen
