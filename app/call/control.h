// The app's small pieces of call control: the slot of the running media helper, the commands
// sent to it, the test-instance rule and the peer check handed to the call node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/call/helper_record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace client {
class Client;
}

namespace call {

// Writes one whole helper record (a kind byte, the 32-bit big-endian payload length, the
// payload) to the running media helper's standard input.
using HelperSink = std::function<void(std::string record)>;

// The process-wide slot of the running media helper; call control fills it when the helper
// starts and empties it when it ends.
void set_helper(HelperSink sink);
void clear_helper();

// The record of a command: kind 2 and its compact JSON text.
std::string command_record(const json::Value& command);

// Hands an encoded record, or `command` as one, to the running helper; does nothing while no
// helper runs.
void send_record(std::string record);
void send_command(const json::Value& command);

// {"cmd":"ns","level":level}, {"cmd":"device","id":id,"kind":kind} and {"cmd":"test_speaker"}
// to the helper.
void set_noise_level(std::string_view level);
void set_device(std::string_view kind, std::string_view id);
void test_speaker();

// VOKRA_DATA present (any value, even empty), else VOKRA_CALL_TEST exactly "1".
bool is_test_instance();

// The call node's admission check (the same type as call::node::AdmissionCheck): the name of
// the person owning a device that may take part in `channel`'s call, AI members refused; else
// the check's own error.
using PeerCheck = std::function<base::Result<std::string>(const std::string& device)>;
PeerCheck peer_check(std::shared_ptr<client::Client> client, std::string channel);

}  // namespace call
