/*
 * Checks the close record's exact bytes and that the process-wide view table starts empty.
 */
#include "app/screen/open_views.h"

#include <gtest/gtest.h>

namespace screen {
namespace {

TEST(OpenViews, TheCloseRecordIsOneJsonRecord) {
  EXPECT_EQ(close_record(), std::string("\x02\0\0\0\x0e", 5) + R"({"ev":"close"})");
  EXPECT_TRUE(open_views().with([](auto& views) { return views.empty(); }));
}

}  // namespace
}  // namespace screen
