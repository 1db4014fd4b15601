/*
 * Splits a share helper's output between two detached threads and moves it on to the share. The
 * reader thread turns each record into an item through reader_item. The first JSON record goes
 * through the one-shot FirstEvent to the waiting start, and video and later events go into the
 * bounded ShareQueue. The pump thread takes items from that queue through pump_item: it hands
 * frames to the ShareHost and keeps "stats" in ShareStats. On "stopped", "error" or the ended
 * marker it spawns finish_share on the runtime and closes the queue. start_named_thread launches
 * both threads under a system name.
 */
#include "app/screen/share_pumps.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/call/helper.h"
#include "app/lib/runtime.h"
#include "app/screen/share_tasks.h"
#include "base/log.h"
#include "base/media_header.h"

namespace screen {
namespace {

// Set only through testing::hold_pump. While it is true the pump sleeps in 10 ms steps instead of
// taking items, which lets a test fill the queue.
std::atomic<bool> pump_held{false};

// Text that does not parse becomes a null value rather than an error, so callers always get a
// json::Value, and event_name of it gives "".
json::Value parsed(std::string_view text) {
  auto v = json::Value::from_str(text);
  return v ? std::move(*v) : json::Value();
}

// Sent as the first event when the helper's output ended before any JSON record came, so the
// waiting start gets an "error" event instead of waiting out its limit.
json::Value helper_exit() {
  json::Value v = json::Value::object();
  v.set("ev", "error");
  v.set("msg", "helper_exit");
  return v;
}

}  // namespace

namespace testing {
void hold_pump(bool held) { pump_held = held; }
}  // namespace testing

std::string event_name(const json::Value& event) {
  if (!event.is_object()) return "";
  const json::Value* ev = event.find("ev");
  return ev != nullptr && ev->is_string() ? std::string(ev->as_string()) : "";
}

// Video is checked before the first-event flag, so frames that come ahead of the first JSON record
// go straight to the pump.
std::optional<ShareOutput> reader_item(call::HelperRecord record, FirstEvent& first, bool& first_used) {
  if (record.kind == call::kRecordVideo) return ShareOutput{ShareOutput::Kind::video, std::move(record.payload)};
  if (record.kind != call::kRecordJson) return std::nullopt;
  if (!first_used) {
    first_used = true;
    // The start may have stopped waiting; then the event is dropped.
    (void)first.try_send(parsed(record.payload));
    // Closing right after the one value means a receiver that comes later finds the one-shot done
    // and gets no second value.
    first.close();
    return std::nullopt;
  }
  return ShareOutput{ShareOutput::Kind::json_event, std::move(record.payload)};
}

bool pump_item(const ShareOutput& item, ShareHost& host, ShareStats& stats) {
  switch (item.kind) {
    case ShareOutput::Kind::video: {
      // A payload shorter than the header is dropped; one exactly as long as the header goes on
      // with an empty frame body.
      if (item.payload.size() < base::kMediaHeaderSize) return false;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.payload.data());
      const auto header = base::read_media_header(std::span(bytes, item.payload.size()));
      host.broadcast_frame(*header, base::Bytes(bytes + base::kMediaHeaderSize, bytes + item.payload.size()));
      return false;
    }
    case ShareOutput::Kind::json_event: {
      json::Value event = parsed(item.payload);
      const std::string name = event_name(event);
      // Each "stats" event replaces the previous one whole, so ShareStats only ever holds the
      // latest. Other names, and payloads that are no object, are passed over.
      if (name == "stats") {
        base::log::get(kScreenLog)->info("pantalla: codificador {}", event.to_string());
        stats.set(std::move(event));
        return false;
      }
      // True tells the pump to finish the share; the pump then stops taking items.
      if (name == "stopped" || name == "error") {
        base::log::get(kScreenLog)->info("pantalla: el ayudante paró ({})", event.to_string());
        return true;
      }
      return false;
    }
    case ShareOutput::Kind::ended:
      return true;
  }
  return false;
}

// The inner block destroys the HelperReader before the descriptor is closed below.
void share_output_reader(int fd, std::shared_ptr<ShareQueue> queue, std::shared_ptr<FirstEvent> first) {
  {
    call::HelperReader reader(fd);
    bool first_used = false;
    for (;;) {
      auto record = call::read_helper_record(reader);
      // Both a failed read and the end of the helper's output leave the loop and lead to the ended
      // marker.
      if (!record || !*record) break;
      auto item = reader_item(std::move(**record), *first, first_used);
      if (!item) continue;
      // A failed blocking send means the pump has closed the queue, so the reader stops at once
      // without sending the ended marker.
      if (item->kind == ShareOutput::Kind::video) {
        // A full queue drops the frame; the host asks for a key frame when a viewer misses one.
        (void)queue->try_send(std::move(*item));
      } else if (!queue->send(std::move(*item))) {
        ::close(fd);
        return;
      }
    }
    // With no JSON record seen at all, the start still waiting on `first` gets helper_exit now
    // instead of at its timeout.
    if (!first_used) (void)first->try_send(helper_exit());
    first->close();
    (void)queue->send(ShareOutput{ShareOutput::Kind::ended, {}});
  }
  ::close(fd);
}

void share_helper_pump(shell::AppHandle app, std::shared_ptr<ShareHost> host, std::shared_ptr<ShareStats> stats,
                       std::shared_ptr<ShareQueue> queue) {
  // The loop ends when receive gives nothing, because the queue is closed and empty, or when an
  // item asks for the share to finish.
  for (;;) {
    while (pump_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::optional<ShareOutput> item = queue->receive();
    if (!item) break;
    if (pump_item(*item, *host, *stats)) {
      // finish_share runs detached on the runtime, so this thread does not wait for the share's
      // end.
      boost::asio::co_spawn(lib::runtime(), finish_share(app), boost::asio::detached);
      break;
    }
  }
  // Closing the queue makes the reader's next blocking send fail, which ends the reader even while
  // the helper goes on writing.
  queue->close();
}

base::Result<void> start_named_thread(const char* name, std::function<void()> body) {
  // A nonzero code from the seam fails the start with that code's system text before any thread is
  // made.
  if (const int e = call::thread_start_failure()) return base::fail(base::Error(std::strerror(e)));
  try {
    // std::thread throws std::system_error when the system cannot create a thread; the catch below
    // turns that into the failure.
    std::thread t(std::move(body));
    // The system keeps 15 bytes of a thread's name.
    ::pthread_setname_np(t.native_handle(), std::string(name).substr(0, 15).c_str());
    // Nothing joins these threads; each ends when its own loop does.
    t.detach();
  } catch (const std::system_error& e) {
    return base::fail(base::Error(e.code().message()));
  }
  return {};
}

}  // namespace screen
