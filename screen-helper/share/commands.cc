/*
 * Maps one JSON line to a ShareCommand by its exact, case-sensitive "cmd" string, and fills
 * missing or wrongly typed fields with defaults.
 */
#include "screen-helper/share/commands.h"

#include "base/json/value.h"

namespace share {

std::optional<ShareCommand> parse_command(std::string_view line) {
  auto value = json::Value::from_str(line);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* cmd = value->find("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::nullopt;
  const std::string_view name = cmd->as_string();
  if (name == "key") return Key{};
  if (name == "stop") return Stop{};
  if (name == "pause") {
    const json::Value* on = value->find("on");
    return Pause{on != nullptr && on->is_bool() && on->as_bool()};
  }
  if (name == "bitrate") {
    const json::Value* kbps = value->find("kbps");
    if (kbps != nullptr && kbps->is_number() && kbps->as_number().is_u64())
      return Bitrate{static_cast<std::uint32_t>(kbps->as_number().u64())};
    return Bitrate{};
  }
  return std::nullopt;
}

}  // namespace share
