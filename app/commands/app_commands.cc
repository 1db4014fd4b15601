// The page's small commands around its own life: it is ready, a line for the log, whether the
// computer runs on a battery, the link of the start, and QR codes.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/commands/bodies.h"
#include "app/commands/qr_svg.h"
#include "app/lib/app_state.h"
#include "app/lib/window.h"
#include "app/shell/command_call.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "core/model/unicode.h"

namespace commands {
namespace {

constexpr std::size_t kUiLogScalars = 300;
constexpr std::string_view kFakeBattery = "VOKRA_FAKE_BATTERY";

// The first line of a small sysfs attribute, without its line feed.
std::string attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool has_battery(const Env& env, const std::filesystem::path& power_supplies) {
  if (auto fake = env.get(kFakeBattery); fake && json::is_valid_utf8(*fake)) return *fake == "1";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(power_supplies, ec)) {
    // A peripheral's battery (a mouse, a headset) does not power the computer.
    if (attribute(entry.path() / "type") == "Battery" && attribute(entry.path() / "scope") != "Device") return true;
  }
  return false;
}

Outcome body_ready(CallContext& ctx, const Args&) {
  auto window = ctx.call.app->window(lib::kMainWindow);
  if (!window) return "null";
  // One exchange: of two overlapping reports only one sees the flag.
  if (lib::show_on_ready.exchange(false) || window->is_minimized().value_or(false)) {
    window->show();
  } else {
    lib::raise_window(*window);
  }
  return "null";
}

Outcome body_ui_log(CallContext&, const Args& args) {
  const std::string msg = args.required<std::string>("msg").value_or("");
  auto log = base::log::get(kCommandsLog);
  if (log->should_log(spdlog::level::info)) log->info("ui: {}", text::first_scalars(msg, kUiLogScalars));
  return "null";
}

Outcome body_has_battery(CallContext&, const Args&) {
  return has_battery(process_env(), kPowerSupplies) ? "true" : "false";
}

Outcome body_take_link(CallContext& ctx, const Args&) {
  std::optional<std::string> link = ctx.state->start_link.exchange(std::nullopt);
  return link ? json::Value(*link).to_string() : "null";
}

Outcome body_qr_svg(CallContext&, const Args& args) {
  auto svg = qr_svg(args.required<std::string>("text").value_or(""));
  if (!svg) return std::unexpected(svg.error().message());
  return json::Value(std::move(*svg)).to_string();
}

}  // namespace commands
