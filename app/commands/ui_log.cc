// ui_log: one line of the page in the application's log.
#include "app/commands/ui_log.h"

#include "app/commands/bodies.h"
#include "base/log.h"

namespace commands {

std::string ui_log_line(std::string_view msg) {
  // Cut after the 300th scalar value, never inside one: continuation bytes are not counted.
  std::size_t end = 0;
  std::size_t scalars = 0;
  while (end < msg.size()) {
    if ((static_cast<unsigned char>(msg[end]) & 0xC0) != 0x80) {
      if (scalars == kUiLogMaxChars) break;
      ++scalars;
    }
    ++end;
  }
  return "ui: " + std::string(msg.substr(0, end));
}

Outcome body_ui_log(CallContext&, const Args& args) {
  auto msg = args.required<std::string>("msg");
  if (!msg) return std::unexpected(std::move(msg).error());
  auto log = base::log::get("vokra_app_lib::commands");
  if (log->should_log(spdlog::level::info)) log->info("{}", ui_log_line(*msg));
  return std::string("null");
}

}  // namespace commands
