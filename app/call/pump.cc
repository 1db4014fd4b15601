#include "app/call/pump.h"

#include <unistd.h>

#include <span>

#include "app/call/helper.h"
#include "app/call/helper_events.h"
#include "app/call/helper_record.h"
#include "app/call/state.h"
#include "base/log.h"
#include "base/media_header.h"
#include "call/node/ops.h"

namespace call {

void ReadySignal::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void ReadySignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ReadySignal::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return fired_ || closed_; });
  return fired_;
}

namespace {

void forward_video(const RecordView& rec) {
  // Shorter than a media header: not a frame, dropped without a word.
  if (rec.payload.size() < base::kMediaHeaderSize) return;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rec.payload.data());
  const auto header = base::read_media_header(std::span(bytes, rec.payload.size()));
  if (!header) return;
  Globals& g = globals();
  std::lock_guard lock(g.node_mu);
  // The frame's copy is made only for a node that takes it.
  if (!g.node) return;
  node::send_video(*g.node, 0, *header, base::Bytes(bytes + base::kMediaHeaderSize, bytes + rec.payload.size()));
}

void forward_audio(const RecordView& rec) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rec.payload.data());
  Globals& g = globals();
  std::lock_guard lock(g.node_mu);
  if (g.node) node::send_audio(*g.node, std::span(bytes, rec.payload.size()));
}

// The helper ended while it was still the call's own: the call goes on without media.
void report_end(const shell::AppHandle& app, const std::weak_ptr<MediaHelper>& own) {
  std::shared_ptr<MediaHelper> taken = take_media_helper_if(own);
  if (!taken) return;
  base::log::get("vokra_app_lib::call")->warn("llamada: el ayudante de medios se ha parado");
  {
    json::Value entry = json::Value::object();
    entry.set("msg", "exit");
    entry.set("what", "helper");
    Globals& g = globals();
    std::lock_guard lock(g.state_mu);
    g.state.errors.push_back(std::move(entry));
  }
  emit(app);
}

}  // namespace

void RecordHandler::handle(const RecordView& r) {
  if (r.kind == kRecordVideo) {
    if (send_media_->load()) forward_video(r);
  } else if (r.kind == kRecordAudio) {
    if (send_media_->load()) forward_audio(r);
  } else if (r.kind == kRecordJson) {
    auto parsed = json::Value::from_str(r.payload);
    const json::Value event = parsed ? std::move(*parsed) : json::Value();
    on_helper_event(app_, event);
    if (!fired_ && event.is_object()) {
      const json::Value* ev = event.find("ev");
      if (ev != nullptr && ev->is_string() && ev->as_string() == "ready") {
        fired_ = true;
        ready_->fire();
      }
    }
  }
}

void media_helper_pump(shell::AppHandle app, std::shared_ptr<std::atomic<bool>> send_media, int out_fd,
                       std::shared_ptr<ReadySignal> ready, std::weak_ptr<MediaHelper> own) {
  HelperReader reader(out_fd);
  RecordHandler handler(app, std::move(send_media), ready);
  for (;;) {
    auto rec = reader.next();
    if (!rec || !*rec) break;
    handler.handle(**rec);
  }
  ::close(out_fd);
  // Reported before the signal closes: a start that gave up on this helper finds the slot
  // already emptied and the exit already recorded.
  report_end(app, own);
  ready->close();
}

}  // namespace call
