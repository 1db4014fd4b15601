// Fuzzes the reader of the anchor's messages: no body may crash it, whatever it accepts is
// well-formed JSON by the bare validator, and every accepted message has a debug text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/json/readers.h"
#include "core/wire/server_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> body(data, size);
  auto msg = wire::ServerMsg::from_slice(body);
  if (!msg) return 0;
  if (!json::validate(body)) {
    std::fprintf(stderr, "server_msg_fuzz: accepted a body the validator refuses\n");
    std::abort();
  }
  if (msg->debug_text().empty()) std::abort();
  return 0;
}
