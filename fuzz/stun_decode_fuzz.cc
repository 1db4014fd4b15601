// Fuzzes the STUN answer decoder on arbitrary datagrams, as anyone on the Internet may send
// them to the device's socket: no input may crash it, and an answer carries the datagram's own
// transaction id.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "net/stun/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = stun::decode(std::span<const std::uint8_t>(data, size));
  if (a && std::memcmp(a->id.data(), data + 8, 12) != 0) {
    std::fprintf(stderr, "stun_decode_fuzz: the id is not the datagram's\n");
    std::abort();
  }
  return 0;
}
