// Fuzzes the application's reader of the media helper's output over a memfd, the way it meets
// a real pipe: records are read to the clean end or the first error, each record is encoded
// again and must give the bytes it was read from, and each kind-2 payload is parsed and handed
// to the event handler as the output thread does, with an application handle that records
// what it is told and no call node. Nothing may crash, hang or read past the input; the call
// record keeps at most its eight errors, and a "call" event goes out exactly for a ready,
// devices or error event.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/call/helper_events.h"
#include "app/call/helper_record.h"
#include "app/call/state.h"
#include "app/call/testing/recording_app.h"
#include "base/json/value.h"
#include "base/log.h"
#include "call/node/ops.h"

// No node ever runs here: the slot stays empty, so the node is never called.
namespace call::node {
void request_key(const CallNode&, std::uint16_t, std::uint8_t) { std::abort(); }
void set_state(const CallNode&, const wire::PeerState&) { std::abort(); }
std::vector<PeerStats> peer_stats(const CallNode&) { std::abort(); }
std::vector<screen::relay::RelayStatus> relay_status(CallNode&) { std::abort(); }
}  // namespace call::node

namespace {

bool emits(const json::Value& event) {
  if (!event.is_object()) return false;
  const json::Value* ev = event.find("ev");
  if (ev == nullptr || !ev->is_string()) return false;
  const std::string& name = ev->as_string();
  return name == "ready" || name == "devices" || name == "error";
}

void handle_event(const shell::AppHandle& app, call::testing::EventLog& log, const std::string& payload) {
  auto parsed = json::Value::from_str(payload);
  const json::Value event = parsed ? std::move(*parsed) : json::Value();
  const std::size_t before = log.names().size();
  call::on_helper_event(app, event);
  const std::size_t after = log.names().size();
  if (after != before + (emits(event) ? 1 : 0)) std::abort();
  call::Globals& g = call::globals();
  std::lock_guard lock(g.state_mu);
  if (g.state.errors.size() > call::kKeptHelperErrors) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The handler warns of every error event; the fuzzer's output stays readable.
  base::log::init("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto log = std::make_shared<call::testing::EventLog>();
  static const shell::AppHandle app(log);
  call::reset_idle("");
  log->clear();
  const int fd = memfd_create("helper_record_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  lseek(fd, 0, SEEK_SET);
  call::HelperReader reader(fd);
  std::size_t offset = 0;
  for (;;) {
    auto rec = call::read_helper_record(reader);
    if (!rec || !*rec) break;
    const std::string again = call::encode_record((*rec)->kind, {(*rec)->payload});
    if (offset + again.size() > size || std::memcmp(data + offset, again.data(), again.size()) != 0) {
      std::abort();
    }
    offset += again.size();
    if ((*rec)->kind == call::kRecordJson) handle_event(app, *log, (*rec)->payload);
  }
  close(fd);
  return 0;
}
