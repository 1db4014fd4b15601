// Handing messages to the anchor session: the slot's sender, or "offline" when there is none.
#pragma once

#include <memory>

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

}  // namespace client
