// The spaces group: the registry of the data folder ($VOKRA_DATA), as the application opens it.
#include <unistd.h>

#include <climits>
#include <string>

#include "core/base/fs.h"
#include "core/spaces/registry.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

constexpr std::string_view kOsName = "linux";
constexpr std::string_view kAppLabel = "Vokra 0.5.3";

std::string device_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "linux";
  return name;
}

core::Result<std::shared_ptr<spaces::SpaceRegistry>> load_registry() {
  return spaces::load(core::fs::default_data_dir(), device_name(), std::string(kOsName),
                      std::string(kAppLabel));
}

// spaces-list: "id<TAB>dir<TAB>added" per listed space, then "pending<TAB>dir" if any.
int run_spaces_list(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto reg = load_registry();
  if (!reg) return tool::fail(reg.error());
  for (const auto& e : spaces::entries(**reg)) {
    write_line(e.id + "\t" + e.dir + "\t" + std::to_string(e.added));
  }
  if (auto dir = spaces::pending_dir(**reg)) write_line("pending\t" + *dir);
  return 0;
}

// spaces-adopt ID: creates (or takes) the pending space and lists it as ID; prints its folder.
int run_spaces_adopt(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto reg = load_registry();
  if (!reg) return tool::fail(reg.error());
  if (auto c = spaces::pending_or_create(**reg); !c) return tool::fail(c.error());
  const std::string dir = spaces::pending_dir(**reg).value_or("");
  if (auto e = spaces::adopt_pending(**reg, args[0]); !e) return tool::fail(e.error());
  write_line(dir);
  return 0;
}

// spaces-leave ID: removes the space from this device.
int run_spaces_leave(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto reg = load_registry();
  if (!reg) return tool::fail(reg.error());
  if (auto e = spaces::leave(**reg, args[0]); !e) return tool::fail(e.error());
  return 0;
}

constexpr Command kCommands[] = {
    {"spaces-list", "", run_spaces_list},
    {"spaces-adopt", "ID", run_spaces_adopt},
    {"spaces-leave", "ID", run_spaces_leave},
};

}  // namespace

std::span<const Command> spaces_commands() { return kCommands; }

}  // namespace tool
