// The LAN browsing task of a joined space: it browses for anchors and hands every report to the
// space's client until the space is left or the browser ends. It never restarts.
//
// Written against two hooks so that it needs no Client: `on_lan_service` receives each event
// (the client's LAN map update), `left` tells whether the space has been left. `left` is read
// at every event and at least every 5 s, so leaving ends the task within 5 s without traffic.
// A browser that cannot start is logged once as a warning "mDNS: " + the error's long form.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/discovery/lan_event.h"
#include "net/discovery/service.h"

namespace client {

struct LanHooks {
  std::function<void(lan::LanEvent)> on_lan_service;
  std::function<bool()> left;
};

inline constexpr auto kLanTick = std::chrono::seconds(5);

// The task's body. `service_type` is the anchors' type; tests pass others.
boost::asio::awaitable<void> browse_lan(LanHooks hooks,
                                        std::string_view service_type = lan::kServiceType);

// Starts browse_lan on `ex` without waiting for it: what the client's start runs for a space.
using LanTaskStarter = std::function<void(const boost::asio::any_io_executor& ex, LanHooks hooks)>;
LanTaskStarter browse_lan_starter();

}  // namespace client
