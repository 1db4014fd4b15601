// `vokra-core-tool sync` over a data folder whose one space is enrolled at a test-anchor.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "core/client/session/testing/anchor_harness.h"
#include "core/spaces/registry.h"

namespace {

using namespace client::testing;
namespace fs = std::filesystem;

TEST(ToolSync, ReportsEachSpaceOnlineWithItsCursorAndTimesOutWithoutAnchor) {
  const fs::path root = temp_folder("tool-sync");
  const fs::path data = root / "data";
  // The tool and this test must share the key protector's master key, which lives there.
  ::setenv("VOKRA_DATA", data.c_str(), 1);
  std::string space;
  {
    AnchorProcess anchor;
    ASSERT_TRUE(anchor.ok());
    space = anchor.space();
    {
      auto reg = spaces::load(data, "test", "linux", "Vokra test");
      ASSERT_TRUE(reg) << reg.error().display();
      auto c = spaces::pending_or_create(**reg);
      ASSERT_TRUE(c) << c.error().display();
      ASSERT_FALSE(enroll_client(anchor, **c, "ana", "admin").empty());
      ASSERT_TRUE(spaces::adopt_pending(**reg, space));
    }
    // One event at the anchor, so that the cursor moves past 0.
    auto added = anchor.command({{"cmd", "add_device"}, {"name", "fantasma"}, {"role", "member"}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    auto r = run_tool(data, "sync --timeout 30");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(space + " online cursor=", 0), 0u) << r.out;
    EXPECT_FALSE(anchor.wait_for([](const Json& j) {
                          return j.value("ev", "") == "close" && j.value("reason", "") == "bye";
                        },
                        5s)
                     .is_null());
  }
  auto r = run_tool(data, "sync --timeout 2");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "timeout\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run_tool(data, "sync --timeout x").code, 2);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
