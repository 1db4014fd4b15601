// The configuration of one share's screen host. default_config() gives the values a share
// starts from; the share start may change fields before start() takes it over. `timings` holds
// the host's waits, at their working values unless a test shortens them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/encoding.h"

namespace screen::host {

using Duration = std::chrono::steady_clock::duration;

struct HostTimings {
  // Admission: the QUIC handshake, the viewer's control stream, its hello.
  Duration handshake = std::chrono::seconds(10);
  Duration control_stream = std::chrono::seconds(10);
  Duration hello = std::chrono::seconds(5);
  // Between `denied` and the close, so that the viewer reads the reason first.
  Duration denial_pause = std::chrono::milliseconds(200);
  // Taking the control writer and writing one pong.
  Duration pong = std::chrono::seconds(1);
  // Writing one video packet; a viewer slower than this is disconnected.
  Duration stall = std::chrono::seconds(4);
  // End of share: `ended` to each viewer, then the pause before the connections close.
  Duration end_write = std::chrono::milliseconds(300);
  Duration end_pause = std::chrono::milliseconds(150);
  // The least time between two key-frame requests.
  Duration key_spacing = std::chrono::milliseconds(400);
  // The bitrate adaptation.
  Duration tick = std::chrono::seconds(1);
};

struct HostConfig {
  std::string share_id;
  base::Bytes token;
  std::string name;  // the sharer's, sent in `welcome`
  std::chrono::nanoseconds keep_alive{};
  std::chrono::nanoseconds idle_timeout{};
  boost::asio::ip::udp::endpoint bind;
  std::uint64_t viewer_limit = 0;
  std::uint32_t start_kbps = 0;
  std::uint32_t min_kbps = 0;
  std::uint32_t max_kbps = 0;
  HostTimings timings;
};

// Keep-alive 1 s, idle time-out 5 s, bind 0.0.0.0:0, 16 viewers, 3000 kbit/s within 250..8000.
HostConfig default_config(std::string share_id, base::Bytes token, std::string name);

}  // namespace screen::host
