// Fuzzes the relay frame decoder over a byte stream: no input may crash it, and every text or data
// frame it decodes must encode back to the very bytes it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "net/signal/frame.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "relay_frame_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  for (;;) {
    std::size_t used = 0;
    auto f = relay_signal::decode_frame(rest, used);
    if (!f || !*f) return 0;
    const auto& in = **f;
    relay_signal::RelayFrame out;
    if (in.kind == 1) {
      out.v = relay_signal::RelayFrame::Text{std::string(reinterpret_cast<const char*>(in.payload.data()), in.payload.size())};
    } else if (in.kind == 2) {
      out.v = relay_signal::RelayFrame::Data{in.chan, {in.payload.begin(), in.payload.end()}};
    } else {
      // A keep-alive's body, if any, is ignored: only its size is checked.
      rest = rest.subspan(used);
      continue;
    }
    auto bytes = relay_signal::encode_frame(out);
    require(bytes.has_value(), "a decoded frame does not encode");
    require(bytes->size() == used && std::memcmp(bytes->data(), rest.data(), used) == 0,
            "a decoded frame encodes to other bytes");
    rest = rest.subspan(used);
  }
}
