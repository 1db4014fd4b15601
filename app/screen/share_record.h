// The record of this device's running screen share, as the share slot holds it, and the screen
// host behind it as the share's tasks use it.
//
// The record is made whole by the share start and never changed after, except that `stats` is
// replaced by the pump and `input` closed by the end. `input` and `child` are shared with the
// host-event task and the end; each is locked only around one write, close or inquiry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/call/helper.h"
#include "app/screen/share.h"
#include "base/json/value.h"

namespace screen::host {
class Host;
}

namespace screen {

struct ShareRecord {
  std::string space;
  std::string channel;
  std::string msg;
  std::string source;  // the kind the helper's "ready" gave ("monitor" without one)
  std::string ended_text;
  std::shared_ptr<ShareHost> host;
  std::shared_ptr<call::InputHolder> input;
  std::shared_ptr<call::HelperProcess> child;
  std::shared_ptr<ShareStats> stats = std::make_shared<ShareStats>();
  std::int64_t started = 0;  // Unix ms, read after the share message was posted
};

// The running screen host of a share. When the last handle goes the host's event queue is
// closed, which ends the host-event task.
std::shared_ptr<ShareHost> live_host(std::shared_ptr<host::Host> host);

// The value as compact JSON and a line feed, to the helper's input under its lock; nothing once
// the input is closed; a failed write is ignored.
void send_line(call::InputHolder& input, const json::Value& value);

// {"cmd":"bitrate","kbps":n}, the helper's bit rate.
json::Value bitrate_line(std::uint32_t kbps);

// {"cmd":"stop"} as a share helper line.
inline constexpr std::string_view kStopLine = "{\"cmd\":\"stop\"}\n";

}  // namespace screen
