// What call control does with each event of the running node: the participant list kept in
// step with the mesh, the media helper fed, the phase moved on at the first answer, a direct
// call ended when the other side leaves, and the door's role taken over when the door leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"
#include "call/node/node.h"

namespace client {
class Client;
}

namespace call {

inline constexpr const char* kLogTarget = "vokra_app_lib::call";

// Handles one event to completion (an end it causes included).
boost::asio::awaitable<void> on_node_event(shell::AppHandle app, std::shared_ptr<client::Client> client,
                                           node::NodeEvent ev);

// The remaining participant with the lowest device key posts a fresh call message naming this
// device and becomes the door; everybody else stops at the election.
void take_over(const shell::AppHandle& app, client::Client& client);

// After the ring-out wait: an outgoing call still ringing with this message and generation is
// marked missed and ended.
boost::asio::awaitable<void> ring_timeout(shell::AppHandle app, std::shared_ptr<client::Client> client,
                                          std::string msg, std::uint32_t generation);

}  // namespace call
