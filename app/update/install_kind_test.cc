#include "app/update/install_kind.h"

#include <gtest/gtest.h>

namespace update {
namespace {

struct KindCase {
  Probe probe;
  std::optional<std::string_view> want;
};
class InstallKindTest : public ::testing::TestWithParam<KindCase> {};
TEST_P(InstallKindTest, FirstRuleThatApplies) {
  EXPECT_EQ(install_kind_name(GetParam().probe), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Table, InstallKindTest,
    ::testing::Values(
        KindCase{Probe{.msix = true, .windows = true}, "msix"},
        KindCase{Probe{.windows = true, .nsis_uninstaller = true}, "nsis"},
        KindCase{Probe{.windows = true, .marker = "deb", .dpkg_owns = true}, std::nullopt},
        KindCase{Probe{.appimage = true, .flatpak = true}, "appimage"},
        KindCase{Probe{.flatpak = true, .marker = "rpm"}, "flatpak"},
        KindCase{Probe{.marker = "rpm", .dpkg_owns = true}, "rpm"},
        KindCase{Probe{.marker = "snap", .dpkg_owns = true}, "deb"},
        KindCase{Probe{.dpkg_owns = true}, "deb"},
        KindCase{Probe{.rpm_owns = true}, "rpm"},
        KindCase{Probe{}, std::nullopt}));

}  // namespace
}  // namespace update
