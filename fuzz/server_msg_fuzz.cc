// Fuzzes the reader of the anchor's messages: no body may crash it, whatever it accepts is
// well-formed JSON by the bare validator, and every accepted message has a debug text. An
// object is also read with a dropped member put before its first one, which makes the reader
// keep and read its members in two passes: both readings must agree, in value or in error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/json/readers.h"
#include "core/wire/server_msg.h"

namespace {

void agree_when_tag_is_not_first(std::span<const std::uint8_t> body,
                                 const base::Result<wire::ServerMsg>& msg) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\t' ||
                             body[i] == '\r')) {
    ++i;
  }
  if (i == body.size() || body[i] != '{') return;
  std::string moved(reinterpret_cast<const char*>(body.data()), i + 1);
  moved += R"("\u0001":0,)";
  moved.append(reinterpret_cast<const char*>(body.data()) + i + 1, body.size() - i - 1);
  auto other = wire::ServerMsg::from_slice(
      {reinterpret_cast<const std::uint8_t*>(moved.data()), moved.size()});
  // An error's text may change (`{}` becomes a trailing comma), whether it fails may not.
  if (msg.has_value() != other.has_value() || (msg && !(*other == *msg))) {
    std::fprintf(stderr, "server_msg_fuzz: a dropped member before the tag changed the result\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> body(data, size);
  auto msg = wire::ServerMsg::from_slice(body);
  agree_when_tag_is_not_first(body, msg);
  if (!msg) return 0;
  if (!json::validate(body)) {
    std::fprintf(stderr, "server_msg_fuzz: accepted a body the validator refuses\n");
    std::abort();
  }
  if (msg->debug_text().empty()) std::abort();
  return 0;
}
