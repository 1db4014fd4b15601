#include "app/screen/open_views.h"

#include <gtest/gtest.h>

#include "app/lib/testing_app.h"

namespace screen {
namespace {

TEST(OpenViews, TheCloseRecordIsOneJsonRecord) {
  EXPECT_EQ(close_record(), std::string("\x02\0\0\0\x0e", 5) + R"({"ev":"close"})");
  EXPECT_TRUE(open_views().with([](auto& views) { return views.empty(); }));
}

TEST(FinishShare, TheFirstEndTellsAndASecondFindsNothing) {
  auto host = std::make_shared<apptest::RecordingHost>(nullptr);
  shell::AppHandle app(host);
  ShareSlot slot;
  finish_share(app, slot);
  EXPECT_TRUE(host->emitted().empty());
  slot.with([](std::optional<CurrentShare>& cur) {
    cur.emplace();
    cur->msg = "m";
  });
  finish_share(app, slot);
  finish_share(app, slot);
  ASSERT_EQ(host->emitted().size(), 1u);
  EXPECT_EQ(host->emitted()[0].first, "screen");
  EXPECT_EQ(host->emitted()[0].second.substr(0, 36), R"({"sharing":false,"starting":false,"s)");
}

}  // namespace
}  // namespace screen
