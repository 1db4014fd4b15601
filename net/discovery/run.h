// The browse thread's body: rounds of 20 s, each a fresh browse of the service type, turning
// resolutions into Found and silence of more than 75 s into Gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/discovery/event_queue.h"
#include "net/discovery/responder.h"

namespace discovery {

inline constexpr auto kRound = std::chrono::seconds(20);
inline constexpr auto kWait = std::chrono::milliseconds(500);
inline constexpr auto kExpiry = std::chrono::seconds(75);
inline constexpr std::size_t kMaxSeen = 256;

inline constexpr char kThreadName[] = "zelmar-mdns-browse";
inline constexpr char kThreadOsName[] = "zelmar-mdns-bro";  // Linux keeps 15 bytes

struct ThreadState {
  std::unique_ptr<Responder> responder;
  std::string service_type;
  std::optional<std::string> skip_id;
  std::shared_ptr<lan::EventQueue> events;  // the sending end; closed when run() returns
  std::shared_ptr<std::atomic<bool>> stop;
  std::mutex seen_mu;
  std::map<std::string, Clock::time_point> seen;
};

void run(ThreadState& state);

}  // namespace discovery
