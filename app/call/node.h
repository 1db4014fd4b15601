// The call node as the application runs it: its configuration, its start with the two tasks
// that live as long as it does (one hands its events to call control, one refreshes the call
// view), and the random texts of new calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"
#include "base/encoding.h"
#include "base/result.h"
#include "call/node/config.h"
#include "call/node/node.h"

namespace client {
class Client;
}

namespace call {

// The node's configuration for this call: this release's version, the internet settings, and
// in a test instance VOKRA_CALL_ANNOUNCE (split at every ",", pieces kept as they are) and
// VOKRA_CALL_BIND (when it reads as IP:port).
node::NodeConfig node_config(std::string call_id, base::Bytes token);

// Starts the call's node with the device's identity, registers it at the relays, puts it in the
// node slot, lets the media helper send to it and starts the node's two tasks. On failure
// nothing has changed and the answer is the failure's text.
std::expected<std::shared_ptr<node::CallNode>, std::string> start_node(const shell::AppHandle& app,
                                                                      std::shared_ptr<client::Client> client,
                                                                      const std::string& channel,
                                                                      const std::string& call_id,
                                                                      const base::Bytes& token);

// Hands each event to on_node_event, one after the other, until the queue closes or the call
// it was started for has ended (the first event after that is dropped).
boost::asio::awaitable<void> node_events(shell::AppHandle app, node::NodeEvents events,
                                         std::shared_ptr<client::Client> client, std::uint32_t generation);

// Every refresh period: the node's tick and the call view emitted, until the node has ended
// or its last other handle went.
boost::asio::awaitable<void> refresh(shell::AppHandle app, std::shared_ptr<node::CallNode> node);

// One random byte as two lower-case hex digits; n of them in a row.
std::string random_hex_byte();
std::string random_hex(std::size_t n);

}  // namespace call
