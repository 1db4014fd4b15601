// The start-up clean-up of the call and share messages an earlier run of this device left open:
// eight passes, each 15 s after the previous one, over the spaces online at that moment, so that
// a space whose session comes up within the first two minutes is cleaned too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/env.h"

namespace client {
class Client;
}

namespace lib {
struct AppState;

inline constexpr int kSessionEndPasses = 8;
inline constexpr std::chrono::milliseconds kSessionEndWait{15000};

// The ended texts in the interface language: the settings' language, else the system's.
struct SessionEndTexts {
  std::string screen;  // "screen_ended_plain", else "Screen sharing ended"
  std::string call;    // "call_ended_plain", else "Call ended"
};
SessionEndTexts session_end_texts(AppState& state, const commands::Env& env = commands::process_env());

// 15 s; with VOKRA_DATA set, VOKRA_TEST_SESSION_END_MS when it is a whole number of ms.
std::chrono::milliseconds session_end_wait(const commands::Env& env = commands::process_env());

// What a pass does to one online space.
using SpaceCleanup = std::function<void(client::Client&, const SessionEndTexts&)>;
// The wait before pass `pass` (1 to 8).
using PassWait = std::function<boost::asio::awaitable<void>(int pass)>;

// The eight passes, each after its wait: every open space that is online then gets `clean`.
boost::asio::awaitable<void> session_end_loop(std::shared_ptr<AppState> state, PassWait wait,
                                              SpaceCleanup clean);

// The loop on the runtime with steady timers: each online space's stale shares ended, then its
// stale calls. Started once by the setup; returns at once.
void notify_session_end(std::shared_ptr<AppState> state);

}  // namespace lib
