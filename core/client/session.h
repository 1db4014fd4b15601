// Handing messages to the anchor session: the slot's sender, or "offline" when there is none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/client/client.h"
#include "core/wire/client_msg.h"

namespace client {

// Queues `msg` on the live session; false when there is none or it has ended (offline).
bool push_msg(Client& c, wire::ClientMsg msg);
inline bool try_send(const SessionSender& s, wire::ClientMsg msg) {
  return s && s->try_send(std::move(msg));
}
// A new live session's sender.
inline SessionSender new_session_sender() { return std::make_shared<SessionQueue>(); }

// The anchor session of one space (built in the session library): connects, greets, checks the
// welcome, fills the live-session slot, runs the reader with the writer beside it, and starts
// over with backoff. Ends only when the space has been left.
boost::asio::awaitable<void> run_session(std::shared_ptr<Client> c);
// The next_seq to store after a welcome with `last_seq`, or nothing to keep `next_seq` (absent
// counts as 0). At the largest last_seq there is no next number, so nothing is stored.
std::optional<std::uint64_t> raised_next_seq(std::uint64_t next_seq, std::uint64_t last_seq);
// A task starter for set_task_starters: run_session on `ex` (a single-threaded context or a
// strand), not waited for.
TaskStarter session_starter(boost::asio::any_io_executor ex);
// The LAN browse starter of tools and tests: browses only when VOKRA_LAN=1.
TaskStarter browse_starter(boost::asio::any_io_executor ex);

}  // namespace client
