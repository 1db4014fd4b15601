// The table of anchors a space's client has heard announced on the local network, whatever
// space they serve. Kept in memory only; an entry counts for 900 s after it was last heard.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "core/model/nearby.h"
#include "net/discovery/lan_event.h"

namespace client {
class Client;

using NearbySpace = model::NearbySpace;
inline constexpr std::chrono::seconds kNearbyFresh{900};
// Any host on the network can announce: past this many entries the one heard longest ago goes.
inline constexpr std::size_t kNearbyMax = 256;

// Records an announcement of an anchor ("role" exactly "anchor") and sends `nearby`; anything
// else, and `Gone`, is ignored.
void on_lan_service(Client& c, lan::LanEvent ev);
// The current entries in byte order of their id; stale ones are dropped first.
std::vector<NearbySpace> nearby_entries(Client& c);

// The monotonic clock of the table; tests replace it (nullptr restores the real one).
using SteadyNow = std::chrono::steady_clock::time_point (*)();
void set_nearby_clock(SteadyNow now);

}  // namespace client
