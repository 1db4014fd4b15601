/*
 * Fetches the client's session sender and queues a message through it.
 */
#include "core/client/session_queue.h"

namespace client {

bool push_msg(Client& c, wire::ClientMsg msg) {
  auto s = session_sender(c);
  return s && try_send(*s, std::move(msg));
}

}  // namespace client
