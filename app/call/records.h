// The space's call messages as call control reads and closes them: the recent calls the
// front-end lists, and the own call messages an earlier run left open.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace client {
class Client;
}
namespace lib {
struct AppState;
}

namespace call {

// The space's recent calls as a JSON array of {"call","channel","msg","person"}, newest
// first; "no_space" for a space that is not open, else the core's failure in full.
std::expected<std::string, std::string> open_calls(lib::AppState& state, std::string_view space);

// Ends with `text` every open call message this device posted in the space, except the one of
// the call running now and any started at or after `started_before` (Unix ms: a call this run
// is starting may be posted before its state names it). Failures are passed over.
void mark_ended(client::Client& c, std::string_view text,
                std::int64_t started_before = std::numeric_limits<std::int64_t>::max());

}  // namespace call
