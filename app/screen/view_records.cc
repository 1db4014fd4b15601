/*
 * Builds the records written to the viewer helper and reads the helper's JSON output. frame_record
 * lays out a kind byte, a big-endian length and the media header before the payload, while the
 * command builders make small JSON objects. on_helper_output decides the session's next step from
 * each helper value and sends reports and key requests to the sharer.
 */
#include "app/screen/view_records.h"

#include <algorithm>
#include <span>

#include "base/log.h"
#include "base/media_header.h"

namespace screen {

std::shared_ptr<spdlog::logger> screen_log() {
  // The function-local static fetches the logger once, with thread-safe initialisation, and shares
  // it afterwards.
  static const auto l = base::log::get(kScreenLog);
  return l;
}

std::string frame_record(const wire::Packet& packet) {
  const std::size_t n = base::kMediaHeaderSize + packet.payload.size();
  // Five leading bytes: the kind, then a length that counts the header and payload but not those
  // five. A 25-byte header with 2 payload bytes gives n = 27, written as 00 00 00 1b.
  std::string rec(5 + n, '\0');
  rec[0] = 1;
  // Most significant byte first.
  for (int i = 0; i < 4; ++i) rec[1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  base::write_media_header(packet.header,
                           std::span(reinterpret_cast<std::uint8_t*>(rec.data()) + 5, base::kMediaHeaderSize));
  std::copy(packet.payload.begin(), packet.payload.end(), rec.begin() + 5 + base::kMediaHeaderSize);
  return rec;
}

json::Value clock_command(std::int64_t offset_us) {
  json::Value v = json::Value::object();
  v.set("ev", "clock");
  v.set("offset_us", offset_us);
  return v;
}

json::Value paused_command(bool on) {
  json::Value v = json::Value::object();
  v.set("ev", "paused");
  v.set("on", on);
  return v;
}

json::Value notice_command(std::string_view ev) {
  json::Value v = json::Value::object();
  v.set("ev", ev);
  return v;
}

wire::ViewerMsg::Report report_from(const json::Value& value) {
  wire::ViewerMsg::Report r;
  auto number = [&](std::string_view key) -> const json::Number* {
    const json::Value* v = value.is_object() ? value.find(key) : nullptr;
    return v && v->is_number() ? &v->as_number() : nullptr;
  };
  // seq is taken only when it fits a u64, so -1 and 1.5 leave it at 0; lat_ms and fps take any
  // number.
  if (const auto* seq = number("seq"); seq && seq->is_u64()) r.seq = seq->u64();
  if (const auto* lat = number("lat_ms")) r.lat_ms = lat->as_double();
  if (const auto* queue = number("queue"); queue && queue->is_u64()) {
    // The u64 is cut to its low 32 bits: 4294967301 becomes 5.
    r.queue = static_cast<std::uint32_t>(queue->u64());
  }
  if (const auto* fps = number("fps")) r.fps = fps->as_double();
  return r;
}

HelperStep on_helper_output(const std::optional<json::Value>& value, double rtt_ms,
                            const std::function<void(wire::ViewerMsg)>& to_sharer) {
  const json::Value* ev = value && value->is_object() ? value->find("ev") : nullptr;
  // The end of the output, a non-object, a missing or non-text "ev" and "closed" all close the
  // session.
  if (!ev || !ev->is_string() || ev->as_string() == "closed") return HelperStep::close;
  if (ev->as_string() == "report") {
    screen_log()->info("pantalla: informe del espectador {} rtt={:.1f}ms", value->to_string(), rtt_ms);
    to_sharer({report_from(*value)});
  } else if (ev->as_string() == "key") {
    to_sharer({wire::ViewerMsg::Key{}});
  }
  return HelperStep::go_on;
}

}  // namespace screen
