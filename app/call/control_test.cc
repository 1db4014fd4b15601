/*
 * Tests the environment rule of is_test_instance over a table of cases, and tests that a
 * noise-level command reaches the sink only while one is set.
 */
#include "app/call/control.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/testing/scoped_env.h"

namespace call {
namespace {

struct TestInstanceCase {
  const char* data;
  const char* call_test;
  bool want;
};
class TestInstanceTest : public ::testing::TestWithParam<TestInstanceCase> {};
TEST_P(TestInstanceTest, FollowsTheTwoVariables) {
  apptest::ScopedEnv env;
  env.set("VOKRA_DATA", GetParam().data);
  env.set("VOKRA_CALL_TEST", GetParam().call_test);
  EXPECT_EQ(is_test_instance(), GetParam().want);
}
// VOKRA_CALL_TEST counts only as exactly "1", so "true", "yes", " 1" and "" all fail. VOKRA_DATA
// counts whenever present, even empty or beside "0".
INSTANTIATE_TEST_SUITE_P(
    Table, TestInstanceTest,
    ::testing::Values(TestInstanceCase{nullptr, nullptr, false}, TestInstanceCase{nullptr, "1", true},
                      TestInstanceCase{nullptr, "true", false}, TestInstanceCase{nullptr, "yes", false},
                      TestInstanceCase{nullptr, " 1", false}, TestInstanceCase{nullptr, "", false},
                      TestInstanceCase{"", nullptr, true}, TestInstanceCase{"/tmp/x", "0", true}));

TEST(HelperSlot, NoiseLevelReachesTheHelperOnlyWhileOneRuns) {
  // Starts with no sink, so an earlier test cannot catch these records.
  clear_helper();
  set_noise_level("high");  // no helper: nothing happens, nothing fails
  std::vector<std::string> sent;
  // The sink captures `sent` by reference, so it is cleared before `sent` goes out of scope.
  set_helper([&](std::string record) { sent.push_back(std::move(record)); });
  set_noise_level("high");
  set_noise_level("a\"b");
  clear_helper();
  set_noise_level("low");
  ASSERT_EQ(sent.size(), 2u);
  // Only the two records sent while the sink was set arrive. Each is the same five-byte prefix and
  // then the command's compact JSON, with the quote in the level escaped.
  EXPECT_EQ(sent[0], std::string("\x02\0\0\0\x1b", 5) + R"({"cmd":"ns","level":"high"})");
  EXPECT_EQ(sent[1], std::string("\x02\0\0\0\x1b", 5) + R"({"cmd":"ns","level":"a\"b"})");
}

}  // namespace
}  // namespace call
