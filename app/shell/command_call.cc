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

void Reply::answer(Answer a) {
  if (!sink_) return;
  auto sink = std::exchange(sink_, nullptr);
  sink(std::move(a));
}

}  // namespace shell
