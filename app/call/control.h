// The app's small pieces of call control: the slot of the running media helper, the commands
// sent to it, the test-instance rule and the peer check handed to the call node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/call/helper.h"
#include "app/call/helper_record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace client {
class Client;
}

namespace call {

// Takes every record meant for the media helper in place of a running one (tests of the
// commands that send them); cleared, records go to the helper again.
using HelperSink = std::function<void(std::string record)>;
void set_helper(HelperSink sink);
void clear_helper();

// The record of a command: kind 2 and its compact JSON text.
std::string command_record(const json::Value& command);

// The sink set by set_helper takes `record`: false when none is set.
bool sink_record(std::string_view record);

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
