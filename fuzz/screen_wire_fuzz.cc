// Fuzzes the screen share's wire readers. The first byte picks the reader, the rest is its
// input:
//   0 a HostMsg body, 1 a ViewerMsg body: whatever is read is valid JSON and reads back the
//     same from our writing;
//   2 a packet stream: what splits writes back to the same bytes (the key byte as 1 or 0);
//   3 a sequence of control frames: every whole frame is split and read as both vocabularies.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/json/readers.h"
#include "base/media_header.h"
#include "fuzz/written_back.h"
#include "screen/wire/frame.h"
#include "screen/wire/msg.h"
#include "screen/wire/packet.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "screen_wire_fuzz: %s\n", what);
  std::abort();
}

template <class M>
void body(Bytes in) {
  auto m = M::deserialize(in);
  if (!m) return;
  if (!json::validate(in)) fault("accepted a body the validator refuses");
  std::string again;
  m->serialize(again);
  auto back = M::deserialize({reinterpret_cast<const std::uint8_t*>(again.data()), again.size()});
  if (!back || !(*back == *m)) fault("our own writing reads back otherwise");
}

void packet(Bytes in) {
  auto p = screen::wire::read_packet(in);
  if (!p) {
    if (in.size() >= base::kMediaHeaderSize) fault("a whole header failed to split");
    return;
  }
  const auto header = base::write_media_header(p->header);
  if (auto f = fuzz::written_back(in, header, 16, p->payload)) fault(f);
}

void frames(Bytes in) {
  fuzz::for_each_frame(
      in,
      [](Bytes b) {
        body<screen::wire::HostMsg>(b);
        body<screen::wire::ViewerMsg>(b);
      },
      fault);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: body<screen::wire::HostMsg>(in); break;
    case 1: body<screen::wire::ViewerMsg>(in); break;
    case 2: packet(in); break;
    default: frames(in); break;
  }
  return 0;
}
