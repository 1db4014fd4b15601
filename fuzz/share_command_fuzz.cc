// Fuzzes the share sub-command's command line parser: any bytes as one line. A line that gives
// a command must give the same command again when written back in its plain form. Nothing may
// crash or hang.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "screen-helper/share/commands.h"

namespace {

std::string plain_line(const share::ShareCommand& c) {
  if (std::holds_alternative<share::Key>(c)) return R"({"cmd":"key"})";
  if (std::holds_alternative<share::Stop>(c)) return R"({"cmd":"stop"})";
  if (const auto* p = std::get_if<share::Pause>(&c))
    return std::string(R"({"cmd":"pause","on":)") + (p->on ? "true" : "false") + "}";
  return R"({"cmd":"bitrate","kbps":)" + std::to_string(std::get<share::Bitrate>(c).kbps) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto command = share::parse_command(line);
  if (command && share::parse_command(plain_line(*command)) != command) std::abort();
  return 0;
}
