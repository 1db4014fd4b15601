// The two threads that carry a running viewer helper's pipes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/screen/view_lines.h"
#include "base/json/value.h"
#include "base/sync/channel.h"

namespace screen {

// Thread body: writes each buffer of `in` (already framed records) to the helper's standard
// input `fd` until the channel is closed and drained or a write fails; then raises
// `input_closed`, closes `in` and closes `fd`, which the helper sees as the end of its input.
void view_writer(std::shared_ptr<base::sync::Channel<std::string>> in, int fd,
                 std::shared_ptr<std::atomic<bool>> input_closed);

// Thread body: reads the helper's standard output `fd` line by line (LineSplitter) and sends
// each line that parses as JSON on `out`; a line that does not parse is skipped, one that is
// not UTF-8 ends the reading like a read error. At the end closes `fd`,
// sends {"ev":"closed"} and closes `out`. A closed `out` means the viewing flow is gone:
// reading stops at once and nothing more is sent.
void view_reader(int fd, std::shared_ptr<base::sync::Channel<json::Value>> out);

}  // namespace screen
