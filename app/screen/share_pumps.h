// The two plain threads of a running share between the share helper's output and the share:
//
//   share_output_reader ("screen-share-out"): reads the helper's records; the first JSON event
//     goes to the waiting start, later ones and video frames into the queue of 8 for the pump;
//   share_helper_pump ("screen-share-pump"): frames to the screen host, "stats" kept, and the
//     share finished when the helper stops, fails or its output ends.
//
// The queue is bounded so that a stalled host cannot make the reader grow without end: frames
// are dropped when it is full, JSON events wait for room and are never dropped. The pump
// closes the queue when it ends, so the reader's next event fails and ends the reader.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/call/helper_record.h"
#include "app/screen/share.h"
#include "app/shell/app_handle.h"
#include "base/json/value.h"
#include "base/sync/channel.h"

namespace screen {

struct ShareOutput {
  enum class Kind { video, json_event, ended };
  Kind kind = Kind::ended;
  std::string payload;  // the record's raw payload
};

inline constexpr std::size_t kShareQueue = 8;
using ShareQueue = base::sync::Channel<ShareOutput>;
// The one-shot of the helper's first event: one value, then closed.
using FirstEvent = base::sync::Channel<json::Value>;

// The "ev" text of a helper's event; "" for a value that is no object or has no text there.
std::string event_name(const json::Value& event);

// The reader's split of one record: the first JSON event (parsed, null when it is no JSON) to
// `first`, which is then used; video and later events as the pump's item; other kinds nothing.
std::optional<ShareOutput> reader_item(call::HelperRecord record, FirstEvent& first, bool& first_used);

// The pump's handling of one item; true when the share is to be finished (the helper stopped
// or failed, or its output ended).
bool pump_item(const ShareOutput& item, ShareHost& host, ShareStats& stats);

// Thread bodies. The reader owns `fd` and closes it at its end.
void share_output_reader(int fd, std::shared_ptr<ShareQueue> queue, std::shared_ptr<FirstEvent> first);
void share_helper_pump(shell::AppHandle app, std::shared_ptr<ShareHost> host, std::shared_ptr<ShareStats> stats,
                       std::shared_ptr<ShareQueue> queue);

// Starts a plain named thread running `body`; fails with the system's text (the thread-start
// seam of call control's tests included).
base::Result<void> start_named_thread(const char* name, std::function<void()> body);

namespace testing {
// While held the pump takes nothing from its queue.
void hold_pump(bool held);
}  // namespace testing

}  // namespace screen
