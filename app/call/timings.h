// The waits of call control, in one place so that tests can shorten them.
#pragma once

#include <chrono>

namespace call {

struct Timings {
  // How long a starting media helper has to say it is ready.
  std::chrono::milliseconds ready{8000};
  // After its input is closed a helper is asked this many times, this far apart, whether it
  // has ended; then it is killed.
  int stop_polls = 20;
  std::chrono::milliseconds stop_poll_every{100};
  // How long a stop waits for a writer that holds the helper's input.
  std::chrono::milliseconds input_take{500};
  // How long an outgoing call rings before it counts as missed.
  std::chrono::milliseconds ring_out{45000};
  // How long an incoming call rings before it counts as missed here.
  std::chrono::milliseconds ring_in{50000};
  // How long an in-call share helper has to say whether capture runs (the user may be
  // choosing what to show).
  std::chrono::milliseconds share_first{180000};
  // How often the call view is refreshed while a node runs.
  std::chrono::milliseconds refresh{3000};
  // A viewing session: how often it passes the clock offset on; how long its bye has before
  // the connection closes; how long a closed viewer has to exit before it is killed; how long
  // it waits before each reconnection, without and with relays to try.
  std::chrono::milliseconds view_tick{1000};
  std::chrono::milliseconds view_bye{50};
  std::chrono::milliseconds view_kill{300};
  std::chrono::milliseconds view_retry{2000};
  std::chrono::milliseconds view_retry_relays{5000};
  // How long a starting share helper has for its first event (the user picks a source).
  std::chrono::milliseconds share_first_event{180000};
  // How often the share view is refreshed while a share runs.
  std::chrono::milliseconds share_refresh{3000};
};

const Timings& timings();

}  // namespace call
