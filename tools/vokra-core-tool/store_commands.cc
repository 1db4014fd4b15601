// The store group: open (and migrate) a space store, and the core clock with its test skew.
#include <string>

#include "base/clock.h"
#include "core/store/migrate.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// store-migrate PATH: opens PATH as a space store, creating or migrating it.
int run_store_migrate(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto db = store::migrate(std::string(args[0]));
  if (!db) return tool::fail(db.error());
  return 0;
}

// skew: the test clock skew that VOKRA_TEST_SKEW_MS gives, in milliseconds.
int run_skew(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  write_line(std::to_string(store::test_skew_ms()));
  return 0;
}

// now-ms: the core clock.
int run_now_ms(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  write_line(std::to_string(base::now_ms()));
  return 0;
}

constexpr Command kStoreCommands[] = {
    {"store-migrate", "PATH", run_store_migrate},
    {"skew", "", run_skew},
    {"now-ms", "", run_now_ms},
};

}  // namespace

std::span<const Command> store_commands() { return kStoreCommands; }

}  // namespace tool
