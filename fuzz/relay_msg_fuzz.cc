// Fuzzes the reader of the relay's messages, as any relay (or whatever answers in its place)
// may send them: no input may crash it, and a message read must write back to a text that reads
// as the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/encoding.h"
#include "net/proto/relay_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = proto::FromRelay::from_slice(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  const std::string again = m->serialize();
  auto back = proto::FromRelay::from_slice(base::as_bytes(again));
  if (!back || !(*back == *m)) {
    std::fprintf(stderr, "relay_msg_fuzz: a message does not read back\n");
    std::abort();
  }
  return 0;
}
