/*
 * Keeps a reply to at most one answer: answer clears the sink before calling it, and a reply still
 * holding a sink answers kNoReply when destroyed or assigned over.
 */
#include "app/shell/command_call.h"

namespace shell {

std::string unknown_command(std::string_view name) {
  return "comando desconocido: " + std::string(name);
}

Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    if (sink_) answer({false, std::string(kNoReply)});
    sink_ = std::exchange(o.sink_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) answer({false, std::string(kNoReply)});
}

BridgeAnswer bridge_answer(Reply::Answer a, int error_status) {
  // The error text goes out JSON-encoded as a string, so no "x" becomes "no \"x\"".
  if (!a.ok) return {error_status, std::string(kJsonType), json::Value(std::move(a.text)).to_string()};
  return {200, a.type.empty() ? std::string(kJsonType) : std::move(a.type), std::move(a.text)};
}

void Reply::answer(Answer a) {
  if (!sink_) return;
  auto sink = std::exchange(sink_, nullptr);
  sink(std::move(a));
}

}  // namespace shell
