// What passes between a viewing session and its viewer helper: the records the session writes
// to the helper, and what it makes of each value the helper writes back. Pure; safe anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "app/screen/screen_log.h"
#include "base/json/value.h"
#include "screen/wire/msg.h"
#include "screen/wire/packet.h"

namespace screen {

std::shared_ptr<spdlog::logger> screen_log();

// The helper records the session writes: kind 1 with the 25-byte media header and the frame;
// kind 2 with one compact JSON command (call::command_record).
std::string frame_record(const wire::Packet& packet);
json::Value clock_command(std::int64_t offset_us);  // {"ev":"clock","offset_us":n}
json::Value paused_command(bool on);                // {"ev":"paused","on":b}
json::Value notice_command(std::string_view ev);    // {"ev":"ended"}, "lost", "live", "focus"

// The report sent on to the sharer for one of the helper's "report" values. Members of the
// wrong type take their defaults: seq 0, lat_ms absent, queue 0 (else its low 32 bits), fps 0.
wire::ViewerMsg::Report report_from(const json::Value& value);

// What one value of the helper's output (none: the output has ended) asks of the session:
// "report" and "key" queue a message for the sharer through `to_sharer` (a report is logged
// with `rtt_ms`, the connection's round trip); "closed", a value without a text "ev" and the
// end close the session; anything else is ignored.
enum class HelperStep { go_on, close };
HelperStep on_helper_output(const std::optional<json::Value>& value, double rtt_ms,
                            const std::function<void(wire::ViewerMsg)>& to_sharer);

}  // namespace screen
