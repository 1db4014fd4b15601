/*
 * Keeps one process-wide sink that takes the media helper's records in place of a running helper,
 * and builds the noise, device and speaker-test commands. These commands reach send_command, which
 * offers each record to sink_record first. The file also reads the test-instance rule from the
 * environment and builds the closure the call node uses to check peers.
 */
#include "app/call/control.h"

#include <cstdlib>
#include <mutex>

#include "app/call/helper.h"
#include "app/call/helper_record.h"
#include "core/client/messaging/channels.h"

namespace call {
namespace {

struct Slot {
  std::mutex mu;
  HelperSink sink;
};

// A function-local static, so the slot is built on first use whatever the order of static
// initialization.
Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void set_helper(HelperSink sink) {
  std::lock_guard lock(slot().mu);
  slot().sink = std::move(sink);
}

void clear_helper() { set_helper(nullptr); }

std::string command_record(const json::Value& command) {
  return encode_record(kRecordJson, {command.to_string()});
}

bool sink_record(std::string_view record) {
  // The sink runs while mu is held, so it must not call set_helper, clear_helper or sink_record;
  // std::mutex is not recursive.
  std::lock_guard lock(slot().mu);
  if (!slot().sink) return false;
  slot().sink(std::string(record));
  return true;
}

void set_noise_level(std::string_view level) {
  json::Value cmd = json::Value::object();
  cmd.set("cmd", "ns");
  cmd.set("level", level);
  send_command(cmd);
}

void set_device(std::string_view kind, std::string_view id) {
  json::Value cmd = json::Value::object();
  cmd.set("cmd", "device");
  cmd.set("id", id);
  cmd.set("kind", kind);
  send_command(cmd);
}

void test_speaker() {
  json::Value cmd = json::Value::object();
  cmd.set("cmd", "test_speaker");
  send_command(cmd);
}

bool is_test_instance() {
  if (std::getenv("VOKRA_DATA") != nullptr) return true;
  const char* test = std::getenv("VOKRA_CALL_TEST");
  return test != nullptr && std::string_view(test) == "1";
}

PeerCheck peer_check(std::shared_ptr<client::Client> client, std::string channel) {
  // The client and channel are moved into the closure, which keeps the client alive as long as the
  // check lives.
  return [client = std::move(client),
          channel = std::move(channel)](const std::string& device) -> base::Result<std::string> {
    auto person = client::check_channel_peer(*client, channel, device, /*allow_ai=*/false);
    if (!person) return std::unexpected(person.error());
    return person->name;
  };
}

}  // namespace call
