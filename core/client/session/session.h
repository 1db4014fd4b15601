// The anchor session of one space, and the task starters that run it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/client/client.h"

namespace client {

// Connects, greets, checks the welcome, fills the live-session slot, runs the reader with the
// writer beside it, and starts over with backoff. Ends only when the space has been left.
boost::asio::awaitable<void> run_session(std::shared_ptr<Client> c);
// The next_seq to store after a welcome with `last_seq`, or nothing to keep `next_seq` (absent
// counts as 0). At the largest last_seq there is no next number, so nothing is stored.
std::optional<std::uint64_t> raised_next_seq(std::uint64_t next_seq, std::uint64_t last_seq);
// A task starter for set_task_starters: run_session on `ex` (a single-threaded context or a
// strand), not waited for.
TaskStarter session_starter(boost::asio::any_io_executor ex);
// Whether the LAN is browsed when VOKRA_LAN is unset: the application browses by default
// (VOKRA_LAN=0 turns it off); tools and tests only with VOKRA_LAN=1.
enum class LanDefault { off, on };
// The LAN browse starter, on `ex`.
TaskStarter browse_starter(boost::asio::any_io_executor ex, LanDefault lan = LanDefault::off);

}  // namespace client
