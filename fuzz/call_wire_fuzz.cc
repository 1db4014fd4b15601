// Fuzzes the call's wire readers. The first byte picks the reader, the rest is its input:
//   0 a Msg body: whatever is read is valid JSON and reads back the same from our writing;
//   1 a video stream: what splits writes back to the same bytes (the key byte as 1 or 0);
//   2 an audio datagram: what is kept rebuilds the same datagram;
//   3 a sequence of control frames: every whole frame is split and its body read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/json/readers.h"
#include "call/wire/frame.h"
#include "call/wire/media.h"
#include "call/wire/msg.h"
#include "fuzz/written_back.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "call_wire_fuzz: %s\n", what);
  std::abort();
}

void msg_body(Bytes body) {
  auto m = call::wire::parse_msg(body);
  if (!m) return;
  if (!json::validate(body)) fault("accepted a body the validator refuses");
  const std::string again = call::wire::serialize(*m);
  auto back = call::wire::parse_msg(
      {reinterpret_cast<const std::uint8_t*>(again.data()), again.size()});
  if (!back || !(*back == *m)) fault("our own writing reads back otherwise");
}

void video_stream(Bytes in) {
  auto v = call::wire::parse_video(in);
  if (!v) {
    if (in.size() >= call::wire::kVideoPrefixSize) fault("a whole prefix failed to split");
    return;
  }
  const auto prefix = call::wire::video_prefix(v->head);
  if (auto f = fuzz::written_back(in, prefix, 17, v->picture)) fault(f);
}

void audio(Bytes in) {
  auto payload = call::wire::audio_payload(in);
  if (!payload) return;
  auto d = call::wire::audio_datagram(*payload);
  if (!std::equal(d->begin(), d->end(), in.begin(), in.end())) fault("a kept datagram changed");
}

void frames(Bytes in) { fuzz::for_each_frame(in, msg_body, fault); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: msg_body(in); break;
    case 1: video_stream(in); break;
    case 2: audio(in); break;
    default: frames(in); break;
  }
  return 0;
}
