// The waits of relay registration and of the connection attempts. The defaults are the
// system's; only tests shorten them.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace screen::relay {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

struct Timings {
  Duration welcome = 8s;            // the relay's answer to the hello
  Duration allow_period = 3s;       // the allowed devices asked again
  Duration candidate_period = 30s;  // own candidates gathered again
  Duration retry_first = 2s;        // after a failed session, doubling...
  Duration retry_max = 30s;         // ...up to this
  Duration sweep_period = 30s;      // idle relayed routes looked for
  Duration sweep_idle = 120s;       // ...and dropped past this
  Duration incoming_punch = 5s;     // punching towards an announced device
  Duration direct_limit = 6s;       // one direct connection attempt
  Duration relayed_limit = 10s;     // one relayed connection attempt
  Duration punch_window = 4s;       // the punch task of a connecting device
  Duration answer = 6s;             // a relay's answer to a viewer's hello and to each connect
  Duration offline_pause = 1500ms;  // before asking again for a peer the relay calls offline
  Duration relayed_head = 1500ms;   // the direct candidates' head start over the relay's channel
};

// Waits `d` on the caller's executor (nothing for zero or less); an abort ends it at once.
inline boost::asio::awaitable<void> sleep_for(Duration d) {
  if (d <= Duration::zero()) co_return;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace screen::relay
