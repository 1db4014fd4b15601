// The application's sessions browse the LAN by default: an anchor announced in the test's own
// network namespace is listed for a joined space unless VOKRA_LAN=0.
#include <gtest/gtest.h>

#include "app/lib/sessions.h"
#include "app/lib/testing_app.h"
#include "app/lib/testing_bus.h"
#include "app/testing/scoped_env.h"
#include "core/spaces/nearby.h"

namespace {

using namespace std::chrono_literals;

// Polls the registry's nearby list every 50 ms and returns true as soon as it has an entry; false
// once the wait has passed.
bool listed_within(lib::AppState& state, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!spaces::nearby_entries(*state.spaces).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(SessionsLan, BrowsedUnlessTurnedOff) {
  const char* bin = std::getenv("VOKRA_BIN");
  // The announcing helper comes from VOKRA_BIN, or from build/bin when that is unset.
  pid_t announcer = apptest::spawn({std::string(bin ? bin : "build/bin") + "/test-mdns", "announce", "--instance",
                                    "a1", "--port", "47810", "--addr", "127.0.0.1", "--txt", "id=lan1", "--txt",
                                    "role=anchor"});
  ASSERT_GT(announcer, 0);
  apptest::ScopedEnv env;
  // Removed, not set empty: the first start must see the default.
  env.set("VOKRA_LAN", nullptr);
  // Each state has its own data folder, so a listing in one says nothing about the other.
  apptest::TempDir on_dir, off_dir;
  auto on = apptest::new_state(on_dir.path());
  auto off = apptest::new_state(off_dir.path());
  ASSERT_TRUE(on && off);
  ASSERT_TRUE(apptest::join_space(*on, "s1", "Acme", {{"c-general", "public"}}));
  ASSERT_TRUE(apptest::join_space(*off, "s1", "Acme", {{"c-general", "public"}}));
  auto host = std::make_shared<apptest::RecordingHost>(nullptr);

  lib::start_sessions(shell::AppHandle(host), on);
  EXPECT_TRUE(listed_within(*on, 5s)) << "VOKRA_LAN unset";
  // Changed between the two starts, so only the second state's sessions are started with browsing
  // turned off.
  env.set("VOKRA_LAN", "0");
  lib::start_sessions(shell::AppHandle(host), off);
  EXPECT_FALSE(listed_within(*off, 5s)) << "VOKRA_LAN=0";

  (void)spaces::leave(*on->spaces, "s1");
  (void)spaces::leave(*off->spaces, "s1");
  // The announcer is stopped only after both spaces are left.
  apptest::stop(announcer);
}

}  // namespace
