// The connection request of a viewer: where the host may be reached directly, which device it
// must be, the share and its token, and the timings of the attempts. relay_request gives the
// defaults; the caller then sets app, internet (its picked relays) and relay_delay.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "screen/settings/internet_config.h"

namespace screen {

struct ViewRequest {
  std::vector<udp::endpoint> addrs;
  std::string device;  // the sharer's key, 64 hex digits
  std::string share;
  std::string token;
  std::string app;
  InternetConfig internet;
  std::chrono::milliseconds direct_timeout{4000};
  std::chrono::milliseconds keep_alive{1000};
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds relay_delay{1500};
};

// No app, no relays, no STUN servers, no forced relay; the timings above.
ViewRequest relay_request(std::vector<udp::endpoint> addrs, const std::string& device,
                          const std::string& share, const std::string& token);

}  // namespace screen
