// Fuzzes what the call engine reads on its standard input: the first byte is the record kind
// (2 a JSON command, 4 peer video, 5 peer audio), the rest its payload. Nothing may crash, and
// what comes out must keep the bounds the engine's threads rely on.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "base/json/value.h"
#include "screen-helper/call/command.h"

namespace {

void check_command(const call::HelperCommand& c) {
  if (const auto* v = std::get_if<call::cmd::Video>(&c)) {
    if (v->width < 16 || v->width > 3840 || v->width % 2 != 0) std::abort();
    if (v->height < 16 || v->height > 2160 || v->height % 2 != 0) std::abort();
    if (v->fps < 1 || v->fps > 60 || v->kbps < 50 || v->kbps > 20000) std::abort();
  }
  if (const auto* b = std::get_if<call::cmd::Bitrate>(&c)) {
    if (b->kbps < 50 || b->kbps > 20000) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0]) {
    case 2:
      if (auto value = json::Value::from_slice(payload)) {
        if (auto command = call::parse_command(*value)) check_command(*command);
      }
      break;
    case 4:
      if (auto video = call::split_peer_video(payload)) {
        if (payload.size() <= 26 || video->frame.data.size() != payload.size() - 27) std::abort();
      }
      break;
    case 5:
      if (auto audio = call::split_peer_audio(payload, 1)) {
        if (payload.size() <= 14 || audio->level > 100) std::abort();
        if (audio->bytes.size() != payload.size() - 15) std::abort();
      }
      break;
    default:
      break;
  }
  return 0;
}
