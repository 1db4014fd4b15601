// The start configuration of a call node and the waits of its tasks. The defaults are the
// system's; tests shorten `timings` where a case would otherwise wait for seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/encoding.h"
#include "net/internet/relays.h"

namespace call::node {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;
using udp = boost::asio::ip::udp;

struct Timings {
  Duration handshake = 10s;     // an incoming connection's QUIC handshake
  Duration control = 10s;       // the peer opening its control stream
  Duration hello = 5s;          // the first control frame
  Duration denial_pause = 200ms;  // between the denied answer and the close
  Duration state_write = 1s;    // one state message to one peer
  Duration key_write = 1s;      // one key request
  Duration ping_period = 2s;
  Duration ping_write = 1s;     // a ping or a pong, the lock wait included
  Duration bye_write = 300ms;   // one bye on leaving
  Duration bye_pause = 100ms;   // after the byes, before the connections close
  Duration key_spacing = 400ms;  // between two key-frame requests of one track
  Duration tick = 1s;           // rate adaptation
  Duration camera_deadline = 300ms;  // handing one video frame to its stream
  Duration screen_deadline = 1500ms;
  // Dialling and redialling.
  Duration answer = 6s;
  Duration redial_wait = 2s;
  Duration redial_wait_relayed = 5s;
  Duration redial_window = 60s;
};

struct NodeConfig {
  std::string call_id;
  base::Bytes token;
  std::vector<internet::RelayServer> relays;
  std::vector<std::string> stun;
  bool force_relay = false;
  std::string app;
  std::optional<std::vector<std::string>> announce;  // replaces the own addresses (tests)
  Duration keep_alive = 1s;
  Duration idle_timeout = 6s;
  Duration direct_timeout = 4s;
  Duration relay_delay = 1500ms;
  udp::endpoint bind{boost::asio::ip::address_v4::any(), 0};
  std::uint64_t max_peers = 3;
  std::uint32_t start_kbps = 600;
  std::uint32_t min_kbps = 150;
  std::uint32_t max_kbps = 1500;
  Timings timings;
};

// The configuration of a call with this id and token, every other field at its default.
NodeConfig default_config(std::string call_id, base::Bytes token);

}  // namespace call::node
