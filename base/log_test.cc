#include "base/log.h"

#include <ostream>

#include <gtest/gtest.h>

namespace base::log {
namespace {

using spdlog::level::level_enum;

struct LevelCase {
  const char* filter;
  const char* target;
  level_enum want;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << "filter \"" << c.filter << "\" target \"" << c.target << "\"";
}

class LevelForTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelForTest, LongestPrefixKeyElseDefault) {
  init(GetParam().filter);
  EXPECT_EQ(level_for(GetParam().target), GetParam().want);
}

constexpr const char* kFilter = "warn,vokra_core=info,vokra_core::store=debug";

INSTANTIATE_TEST_SUITE_P(
    Table, LevelForTest,
    ::testing::Values(
        LevelCase{kFilter, "vokra_core::store", spdlog::level::debug},
        LevelCase{kFilter, "vokra_core::store::x", spdlog::level::debug},
        LevelCase{kFilter, "vokra_core::client", spdlog::level::info},
        LevelCase{kFilter, "vokra_core", spdlog::level::info},
        LevelCase{kFilter, "vokra_coreX", spdlog::level::warn},      // not a "::" prefix
        LevelCase{kFilter, "vokra_core:", spdlog::level::warn},      // half a separator
        LevelCase{kFilter, "vokra_core_net", spdlog::level::warn},
        LevelCase{kFilter, "vokra_core::store_old", spdlog::level::info},
        LevelCase{kFilter, "zelmar_net::mux", spdlog::level::warn},
        // Key order does not matter: the longest key wins, not the last.
        LevelCase{"vokra_core::store=debug,vokra_core=error", "vokra_core::store::x",
                  spdlog::level::debug},
        // Malformed entries are skipped: unknown level, empty key, several "=".
        LevelCase{"info,=debug,x=loud,y=debug=z", "x", spdlog::level::info},
        LevelCase{"info,=debug,x=loud,y=debug=z", "y", spdlog::level::info},
        LevelCase{"info,=debug,x=loud,y=debug=z", "", spdlog::level::info},
        LevelCase{"loud,a=trace", "b", spdlog::level::info},
        // No default given: info.
        LevelCase{"vokra_core=error", "zelmar_net", spdlog::level::info},
        LevelCase{"", "anything", spdlog::level::info},
        LevelCase{"off", "anything", spdlog::level::off},
        LevelCase{"error,a=trace", "a", spdlog::level::trace},
        LevelCase{"trace,a=error", "a::b", spdlog::level::err}));

TEST(LogTest, InitRelevelsLoggersAlreadyHandedOut) {
  init("info");
  auto store = get("logtest::store");
  auto other = get("logtest_other");
  EXPECT_EQ(store, get("logtest::store"));
  EXPECT_EQ(store->level(), spdlog::level::info);

  init("error,logtest=debug");
  EXPECT_EQ(store->level(), spdlog::level::debug);
  EXPECT_EQ(other->level(), spdlog::level::err);
}

TEST(LogTest, WritesToStandardErrorAtTheFilteredLevel) {
  init("warn,logtest::out=info");
  ::testing::internal::CaptureStderr();
  get("logtest::out::child")->info("child-info");
  get("logtest::outside")->info("outside-info");
  get("logtest::outside")->warn("outside-warn");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("child-info"), std::string::npos) << err;
  EXPECT_EQ(err.find("outside-info"), std::string::npos) << err;
  EXPECT_NE(err.find("outside-warn"), std::string::npos) << err;
}

}  // namespace
}  // namespace base::log
