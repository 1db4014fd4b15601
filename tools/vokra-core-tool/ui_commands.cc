// The ui group: the embedded front-end as the shell serves it: the page's policy, one asset
// (served or stored bytes) and the table.
#include <string>

#include "app/config/app_config.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// ui-csp [--nonce N]
int run_ui_csp(const Command& self, Args args) {
  std::string_view nonce;
  if (args.size() == 2 && args[0] == "--nonce" && !args[1].empty()) nonce = args[1];
  else if (!args.empty()) return usage(self);
  write_line(config::app_config().csp(nonce));
  return 0;
}

// ui-asset [--stored] PATH: the bytes as served, or the stored Brotli stream.
int run_ui_asset(const Command& self, Args args) {
  const bool stored = !args.empty() && args[0] == "--stored";
  if (args.size() != (stored ? 2u : 1u)) return usage(self);
  const config::UiAsset* asset = config::app_config().find(args.back());
  if (asset == nullptr) return tool::fail(base::Error(std::string(config::kNoSuchAsset)));
  if (stored) {
    write_out(asset->stored);
    return 0;
  }
  auto bytes = config::served_bytes(*asset);
  if (!bytes) return tool::fail(bytes.error());
  write_out(*bytes);
  return 0;
}

// ui-assets: "path type stored served" per line, in the table's order.
int run_ui_assets(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  for (const auto& a : config::app_config().list()) {
    write_line(std::string(a.path) + " " + std::string(a.type) + " " + std::to_string(a.stored.size()) + " " +
               std::to_string(a.size));
  }
  return 0;
}

constexpr Command kUiCommands[] = {
    {"ui-csp", "[--nonce N]", run_ui_csp},
    {"ui-asset", "[--stored] PATH", run_ui_asset},
    {"ui-assets", "", run_ui_assets},
};

}  // namespace

std::span<const Command> ui_commands() { return kUiCommands; }

}  // namespace tool
