/*
 * Reads a screen-share helper's output on its own thread: video records go to the call node as
 * track 1, the first JSON event goes to the waiting start through FirstEvent, and a later
 * "stopped" or "error" event ends the reading. Once reading ends, the descriptor is closed, a
 * start still waiting is given a helper-exit error, and a coroutine on the application runtime
 * stops the share and emits the call view.
 */
#include "app/call/share_pump.h"

#include <unistd.h>

#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/call/helper.h"
#include "app/call/helper_record.h"
#include "app/call/node_events.h"
#include "app/call/state.h"
#include "app/lib/runtime.h"
#include "base/log.h"
#include "base/media_header.h"
#include "call/node/ops.h"

namespace call {

void FirstEvent::send(json::Value event) {
  {
    std::lock_guard lock(mu_);
    // Once set, the value stays: a later send neither overwrites it nor wakes anyone.
    if (event_) return;
    event_ = std::move(event);
  }
  cv_.notify_all();
}

std::optional<json::Value> FirstEvent::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wake-ups; on timeout event_ is still empty and an empty
  // optional is returned, and a value is returned as a copy, so it stays for other waiters.
  cv_.wait_for(lock, timeout, [this] { return event_.has_value(); });
  return event_;
}

json::Value helper_exit_event() {
  json::Value ev = json::Value::object();
  ev.set("ev", "error");
  ev.set("msg", "helper_exit");
  return ev;
}

namespace {

void send_screen_frame(const HelperRecord& rec) {
  // Shorter than a media header: not a frame, dropped without a word.
  if (rec.payload.size() < base::kMediaHeaderSize) return;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rec.payload.data());
  const auto header = base::read_media_header(std::span(bytes, rec.payload.size()));
  if (!header) return;
  if (header->key) {
    base::log::get(kLogTarget)->info("llamada: mi pantalla: clave {}x{} ({} bytes)", header->width, header->height,
                                     rec.payload.size());
  }
  Globals& g = globals();
  std::lock_guard lock(g.node_mu);
  if (!g.node) return;
  // Track 1 carries the screen, and the payload past the header is copied as the frame's data; the
  // node mutex is held so the slot is not changed during the send.
  node::send_video(*g.node, 1, *header, base::Bytes(bytes + base::kMediaHeaderSize, bytes + rec.payload.size()));
}

bool ends_share(const json::Value& event) {
  if (!event.is_object()) return false;
  const json::Value* ev = event.find("ev");
  return ev != nullptr && ev->is_string() && (ev->as_string() == "stopped" || ev->as_string() == "error");
}

boost::asio::awaitable<void> end_share(shell::AppHandle app, std::weak_ptr<ShareHelper> own) {
  auto stopping = stop_screen_if(own);
  co_await std::move(stopping);
  emit(app);
}

}  // namespace

void share_helper_pump(shell::AppHandle app, int out_fd, std::shared_ptr<FirstEvent> first,
                       std::weak_ptr<ShareHelper> own) {
  HelperReader reader(out_fd);
  bool first_sent = false;
  for (;;) {
    auto rec = read_helper_record(reader);
    // The loop stops on a read failure (outer empty) or at the end of output (inner empty).
    if (!rec || !*rec) break;
    const HelperRecord& r = **rec;
    if (r.kind == kRecordVideo) {
      send_screen_frame(r);
    } else if (r.kind == kRecordJson) {
      auto parsed = json::Value::from_str(r.payload);
      // JSON that does not parse becomes a null value, which still counts as the first event.
      json::Value event = parsed ? std::move(*parsed) : json::Value();
      if (!first_sent) {
        first_sent = true;
        first->send(std::move(event));
      } else if (ends_share(event)) {
        break;
      }
    }
  }
  ::close(out_fd);
  if (!first_sent) first->send(helper_exit_event());
  boost::asio::co_spawn(lib::runtime(), end_share(std::move(app), std::move(own)), boost::asio::detached);
}

}  // namespace call
