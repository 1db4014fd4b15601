// Fuzzes the application's reader of the media helper's output over a memfd, the way it meets
// a real pipe: records are read to the clean end or the first error, each record is encoded
// again and must give the bytes it was read from, and each kind-2 payload is parsed and handed
// to the event handler as the output thread does, with an application handle that records
// what it is told and no call node. Nothing may crash, hang or read past the input; the call
// record keeps at most its eight errors, and a "call" event goes out exactly for a ready,
// devices or error event.
//
// An input whose first byte is 'S' is a share helper's output instead (the rest of it): its
// records go through the share reader's split and its items through the share pump's handling,
// with a host that checks every frame it is given; the first JSON event goes to the start
// once, and only "stopped", "error" or the end of the output end the share.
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
#include "app/screen/share_pumps.h"
#include "app/screen/share_tasks.h"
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

// Neither the share's end nor the runtime is reached: the share pump's loop is not run here.
namespace lib {
boost::asio::io_context& runtime() { std::abort(); }
}  // namespace lib
namespace screen {
ShareSlot& ShareSlot::get() { std::abort(); }
boost::asio::awaitable<void> finish_share(shell::AppHandle, ShareSlot&) { std::abort(); }
}  // namespace screen
namespace call {
int thread_start_failure() { return 0; }
}  // namespace call

namespace {

// Each frame must be the record's payload split at the media header.
class CheckingHost final : public screen::ShareHost {
 public:
  std::vector<views::ViewerStats> viewers() override { return {}; }
  std::vector<views::RelayStatus> relay_status() override { return {}; }
  void broadcast_frame(const base::MediaHeader& h, base::Bytes data) override {
    if (expected.size() < base::kMediaHeaderSize || data.size() != expected.size() - base::kMediaHeaderSize) {
      std::abort();
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(expected.data());
    if (base::read_media_header(std::span(bytes, expected.size())) != h) std::abort();
    if (!data.empty() && std::memcmp(data.data(), bytes + base::kMediaHeaderSize, data.size()) != 0) std::abort();
    ++frames;
  }
  std::string expected;
  std::size_t frames = 0;
};

std::string event_name(const std::string& payload) {
  auto v = json::Value::from_str(payload);
  if (!v || !v->is_object()) return "";
  const json::Value* ev = v->find("ev");
  return ev != nullptr && ev->is_string() ? std::string(ev->as_string()) : "";
}

void share_path(int fd) {
  call::HelperReader reader(fd);
  screen::FirstEvent first(1);
  bool first_used = false;
  CheckingHost host;
  screen::ShareStats stats;
  bool finished = false;
  for (;;) {
    auto rec = call::read_helper_record(reader);
    if (!rec || !*rec) break;
    const std::uint8_t kind = (*rec)->kind;
    const bool was_used = first_used;
    auto item = screen::reader_item(std::move(**rec), first, first_used);
    if (kind == call::kRecordJson && !was_used) {
      if (item || !first_used || !first.try_receive() || !first.closed()) std::abort();
      continue;
    }
    if (!item || finished) continue;
    if (item->kind == screen::ShareOutput::Kind::video) host.expected = item->payload;
    const std::size_t frames = host.frames;
    const bool ends = screen::pump_item(*item, host, stats);
    const bool video = item->kind == screen::ShareOutput::Kind::video;
    if (video && (ends || host.frames != frames + (item->payload.size() >= base::kMediaHeaderSize ? 1 : 0))) {
      std::abort();
    }
    if (!video) {
      const std::string name = event_name(item->payload);
      if (ends != (name == "stopped" || name == "error")) std::abort();
      if (name == "stats" && stats.get() != json::Value::from_str(item->payload).value()) std::abort();
    }
    finished = ends;
  }
  if (!screen::pump_item({screen::ShareOutput::Kind::ended, {}}, host, stats)) std::abort();
}

bool emits(const json::Value& event) {
  if (!event.is_object()) return false;
  const json::Value* ev = event.find("ev");
  if (ev == nullptr || !ev->is_string()) return false;
  const std::string_view name = ev->as_string();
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
  if (size > 0 && data[0] == 'S') {
    lseek(fd, 1, SEEK_SET);
    share_path(fd);
    close(fd);
    return 0;
  }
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
