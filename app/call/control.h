// The app's small pieces of call control: the slot of the running media helper, the commands
// sent to it, the test-instance rule and the peer check handed to the call node.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

namespace client {
class Client;
}

namespace call {

// Writes one command line (compact JSON, no newline) to the running media helper.
using HelperSink = std::function<void(std::string line)>;

// The process-wide slot of the running media helper; call control fills it when the helper
// starts and empties it when it ends.
void set_helper(HelperSink sink);
void clear_helper();

// Hands `command` to the running helper; does nothing while no helper runs.
void send_command(const json::Value& command);

// {"cmd":"ns","level":level} to the helper.
void set_noise_level(std::string_view level);

// VOKRA_DATA present (any value, even empty), else VOKRA_CALL_TEST exactly "1".
bool is_test_instance();

// The call node's admission check (the same type as call::node::AdmissionCheck): the name of
// the person owning a device that may take part in `channel`'s call, AI members refused; else
// the check's own error.
using PeerCheck = std::function<base::Result<std::string>(const std::string& device)>;
PeerCheck peer_check(std::shared_ptr<client::Client> client, std::string channel);

}  // namespace call
