/*
 * Checks install_kind_name's rule order against a table of probes, and the exact text of the debug
 * forms. It also runs probe_installation on a temporary tree holding a marker file, with and
 * without APPIMAGE set.
 */
#include "app/update/install_kind.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/testing/scoped_env.h"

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

TEST(InstallProbe, DebugTextNamesEveryFact) {
  EXPECT_EQ(probe_debug_text(Probe{}),
            "Probe { msix: false, windows: false, nsis_uninstaller: false, appimage: false, flatpak: false, "
            "marker: None, dpkg_owns: false, rpm_owns: false }");
  EXPECT_EQ(probe_debug_text(Probe{.appimage = true, .marker = "deb"}),
            "Probe { msix: false, windows: false, nsis_uninstaller: false, appimage: true, flatpak: false, "
            "marker: Some(\"deb\"), dpkg_owns: false, rpm_owns: false }");
  EXPECT_EQ(kind_debug_text(std::nullopt), "None");
}

TEST(InstallProbe, ReadsTheMarkerBesideTheProgramAndTheAppImageVariable) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel test runs from sharing a tree.
  const fs::path root = fs::temp_directory_path() / ("vokra-kind-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share/vokra");
  // The second line is there to show that only the first is read.
  std::ofstream(root / "share/vokra/install-kind") << "deb\nextra\n";
  apptest::ScopedEnv env;
  // Both variables are unset so the runner's own environment can't set appimage or flatpak.
  env.set("APPIMAGE", nullptr);
  env.set("FLATPAK_ID", nullptr);
  Probe p = probe_installation(root / "bin/vokra-app");
  EXPECT_EQ(p.marker, "deb");
  EXPECT_FALSE(p.appimage);
  // The temporary path belongs to no package, so dpkg-query claims nothing.
  EXPECT_FALSE(p.dpkg_owns);
  // With no other fact true, the marker alone names the kind.
  EXPECT_EQ(install_kind_name(p), "deb");
  env.set("APPIMAGE", "/x");
  EXPECT_TRUE(probe_installation(root / "bin/vokra-app").appimage);
  fs::remove_all(root);
}

}  // namespace
}  // namespace update
