#include "screen-helper/viewer/run.h"

#include <span>
#include <string>

#include "base/log.h"
#include "base/media_header.h"
#include "screen-helper/codec/select.h"
#include "screen-helper/pipe/record.h"

namespace viewer {
namespace {

const json::Value& key_event() {
  static const json::Value* const event = new json::Value(json::Value::Object{{"ev", "key"}});
  return *event;
}

std::uint64_t be64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

void emit_event(const json::Value& event, helper_pipe::Output& out) {
  (void)out.write_line(event.to_string());
}

void stdin_thread(helper_pipe::Stdin& in, FrameQueue& queue, Poster& poster,
                  helper_pipe::Output& out) {
  for (;;) {
    auto record = in.read_record();
    if (!record || !*record) break;
    switch ((*record)->kind) {
      case helper_pipe::kVideo:
        if (!queue.try_send(std::move((*record)->payload))) emit_event(key_event(), out);
        break;
      case helper_pipe::kJson:
        if (auto value = json::Value::from_slice((*record)->payload)) {
          poster.post({.kind = ViewerUserEvent::Kind::Command, .command = std::move(*value)});
        }
        break;
      default:
        break;
    }
  }
  queue.close();
  poster.post({.kind = ViewerUserEvent::Kind::Quit});
}

void decode_thread(const DecoderOpener& open, FrameQueue& queue, Poster& poster,
                   DecodeShared& shared, helper_pipe::Output& out) {
  auto decoder = open ? open() : codec::open_decoder();
  if (!decoder) {
    emit_event(json::Value(json::Value::Object{{"ev", "error"}, {"msg", decoder.error().display()}}),
               out);
    queue.close();
    poster.post({.kind = ViewerUserEvent::Kind::Quit});
    return;
  }
  auto log = base::log::get("vokra_screen::viewer");
  bool waiting_for_key = false;
  while (auto payload = queue.receive()) {
    shared.queue.store(static_cast<std::uint32_t>(queue.queued()), std::memory_order_relaxed);
    if (payload->size() < base::kMediaHeaderSize) continue;
    if (waiting_for_key && (*payload)[16] == 0) continue;
    const std::span<const std::uint8_t> bytes(*payload);
    const LastFrame frame{.seq = be64(bytes), .capture_us = be64(bytes.subspan(8))};
    auto picture = (*decoder)->decode(bytes.subspan(base::kMediaHeaderSize));
    if (!picture) {
      log->debug("decodificar: {}", picture.error().display());
      if (!waiting_for_key) emit_event(key_event(), out);
      waiting_for_key = true;
      continue;
    }
    if (!*picture) continue;
    shared.set_picture_size((*picture)->width, (*picture)->height);
    shared.frame_slot.put(std::move(**picture));
    shared.set_last_frame(frame);
    poster.post({.kind = ViewerUserEvent::Kind::Frame});
    waiting_for_key = false;
  }
}

}  // namespace viewer
