/*
 * Tests of the platform queries and some neighbouring start-up helpers: the locale table, the
 * order of the locale variables, the Exec quoting of desktop entries, the opened-files folder, the
 * instance lock, the theme query and the anchor-host split. The TempFolder fixture gives each test
 * a fresh folder made by mkdtemp and points TMPDIR at it. It leaves XDG_RUNTIME_DIR unset and sets
 * USER to "ana", so open_temp_dir and InstanceLock work inside that folder. Every environment
 * change goes through a ScopedEnv that the fixture or the test holds.
 */
#include "app/lib/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/lib/desktop_entry.h"
#include "app/lib/instance_lock.h"
#include "app/lib/run.h"
#include "app/testing/scoped_env.h"

namespace lib {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

struct LocaleCase {
  const char* locale;
  const char* language;
};

class LocaleLanguage : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleLanguage, MapsToOneOfTheInterfaceLanguages) {
  EXPECT_EQ(language_for_locale(GetParam().locale), GetParam().language);
}

// The table expects a region with no variant of its own to fall to the language's main one
// ("es_AR" -> "es-ES", "pt_AO" -> "pt-PT"). It expects a modifier like "@euro" to be dropped,
// while "sr_RS@latin", "C", "POSIX", the empty text and the upper-case "FR_fr" give "en".
INSTANTIATE_TEST_SUITE_P(
    Table, LocaleLanguage,
    ::testing::Values(LocaleCase{"en_US.UTF-8", "en"}, LocaleCase{"es_AR.UTF-8", "es-ES"},
                      LocaleCase{"es_MX", "es-MX"}, LocaleCase{"pt_AO", "pt-PT"},
                      LocaleCase{"pt_BR.UTF-8", "pt-BR"}, LocaleCase{"zh_HK.UTF-8", "zh-TW"},
                      LocaleCase{"zh-Hant-TW", "zh-TW"}, LocaleCase{"zh_SG", "zh-CN"},
                      LocaleCase{"nn_NO", "nb"}, LocaleCase{"no", "nb"},
                      LocaleCase{"de_DE@euro", "de"}, LocaleCase{"sr_RS@latin", "en"},
                      LocaleCase{"C.UTF-8", "en"}, LocaleCase{"POSIX", "en"},
                      LocaleCase{"", "en"}, LocaleCase{"FR_fr", "en"}));

// An empty LC_ALL counts as unset, so LANG decides at first. A set LC_ALL then wins over LANG, and
// with every variable unset the answer is "en".
TEST(SystemLanguage, TakesTheFirstSetLocaleVariable) {
  apptest::ScopedEnv env;
  env.set("LC_ALL", "");
  env.set("LC_MESSAGES", nullptr);
  env.set("LANG", "es_MX.UTF-8");
  EXPECT_EQ(system_language(), "es-MX");
  env.set("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(system_language(), "de");
  env.set("LC_ALL", nullptr);
  env.set("LANG", nullptr);
  EXPECT_EQ(system_language(), "en");
}

struct ExecCase {
  const char* path;
  const char* exec;  // nullptr: refused
};

class DesktopExec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopExec, QuotesAndEscapesByTheDesktopEntryRules) {
  auto r = desktop_exec_path(GetParam().path);
  if (GetParam().exec == nullptr) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrExeNotForDesktop);
  } else {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, GetParam().exec);
  }
}

// The path is wrapped in double quotes, and $, " and ` get a backslash. Each backslash is then
// doubled for the entry's own escaping, so "$" becomes "\\$" and "\" becomes "\\\\". "%" is
// doubled. A newline, a tab or bytes that are not UTF-8 are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, DesktopExec,
    ::testing::Values(ExecCase{"/opt/vokra/vokra-app", R"("/opt/vokra/vokra-app")"},
                      ExecCase{"/t/a b$c\\d/x", R"("/t/a b\\$c\\\\d/x")"},
                      ExecCase{"/t/\"q\"`x`", R"("/t/\\"q\\"\\`x\\`")"},
                      ExecCase{"/t/100%/x", R"("/t/100%%/x")"},
                      ExecCase{"/t/a\nb", nullptr}, ExecCase{"/t/a\tb", nullptr},
                      ExecCase{"/t/\xff", nullptr}));

class TempFolder : public ::testing::Test {
 protected:
  // mkdtemp makes a unique 0700 folder. With XDG_RUNTIME_DIR unset, open_temp_dir falls back to
  // TMPDIR, which gives <root>/vokra-abrir-ana.
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.set("XDG_RUNTIME_DIR", nullptr);
    env_.set("TMPDIR", root_.c_str());
    env_.set("USER", "ana");
  }
  void TearDown() override { stdfs::remove_all(root_); }
  stdfs::path root_;
  apptest::ScopedEnv env_;
};

// The first call creates the folder 0700, and a second call accepts it as this user's own. Opening
// it to others with 0755 is refused. A symlink in its place is also refused, even when its target
// is private, because lstat sees the link itself.
TEST_F(TempFolder, OpenedFilesFolderIsPrivateAndRefusesWhatOthersCouldHavePlanted) {
  const stdfs::path expected = root_ / "vokra-abrir-ana";
  auto fresh = open_temp_dir();
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(*fresh, expected);
  struct stat st {};
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(open_temp_dir());  // our own folder again

  const std::string unsafe = std::string(kErrUnsafeTempDir) + expected.string();
  ::chmod(expected.c_str(), 0755);
  ASSERT_FALSE(open_temp_dir());
  EXPECT_EQ(open_temp_dir().error().display(), unsafe);

  stdfs::remove(expected);
  stdfs::create_directory(root_ / "elsewhere");
  ::chmod((root_ / "elsewhere").c_str(), 0700);
  stdfs::create_directory_symlink(root_ / "elsewhere", expected);
  ASSERT_FALSE(open_temp_dir());
  EXPECT_EQ(open_temp_dir().error().display(), unsafe);
}

// An absolute XDG_RUNTIME_DIR gives <root>/vokra-abrir. A relative one is ignored. A USER of
// "../.." is not used in the name, and with USERNAME unset the "vokra" fallback names the folder.
TEST_F(TempFolder, TheRuntimeFolderServesWhenItIsAbsolute) {
  env_.set("XDG_RUNTIME_DIR", root_.c_str());
  EXPECT_EQ(open_temp_dir().value(), root_ / "vokra-abrir");
  env_.set("XDG_RUNTIME_DIR", "relative");
  env_.set("USER", "../..");
  env_.set("USERNAME", nullptr);
  EXPECT_EQ(open_temp_dir().value(), root_ / "vokra-abrir-vokra");
}

// While the first lock is held, a second try on the same folder fails; after release a new try
// succeeds.
TEST_F(TempFolder, OnlyOneHolderOfTheInstanceLock) {
  InstanceLock first = InstanceLock::try_acquire(root_);
  ASSERT_TRUE(first.held());
  EXPECT_FALSE(InstanceLock::try_acquire(root_).held());
  first.release();
  EXPECT_TRUE(InstanceLock::try_acquire(root_).held());
}

// A fake gsettings comes first on PATH; it touches a marker file and prints 'prefer-dark'. The
// session bus address is unset.
TEST_F(TempFolder, ThemeAsksTheSystemOnlyWhenTheSettingDoesNotDecide) {
  env_.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const stdfs::path bin = root_ / "bin";
  stdfs::create_directory(bin);
  const stdfs::path marker = root_ / "asked";
  std::ofstream(bin / "gsettings") << "#!/bin/sh\ntouch " << marker.string()
                                   << "\necho \"'prefer-dark'\"\n";
  stdfs::permissions(bin / "gsettings", stdfs::perms::owner_all);
  const std::string path = bin.string() + ":/usr/bin:/bin";
  env_.set("PATH", path.c_str());

  // The exact texts "light" and "dark" decide without asking the system, so the marker stays
  // absent. "Dark" matches neither, so gsettings runs.
  EXPECT_FALSE(system_theme_for("light"));
  EXPECT_TRUE(system_theme_for("dark"));
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_TRUE(system_theme_for("Dark"));
  EXPECT_TRUE(stdfs::exists(marker));

  // This gsettings sleeps 30 s, so the query must give up after kThemeQueryLimit (2 s) and fall
  // back to the light look well under 3 s.
  std::ofstream(bin / "gsettings") << "#!/bin/sh\nsleep 30\necho \"'prefer-dark'\"\n";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(system_theme_for("system"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// " a ,,b,a" gives "a", "b", "a": blanks are trimmed, empty pieces dropped and the repeat kept. A
// colon inside a host stays as it is.
TEST(AnchorHosts, SplitTrimsAndKeepsOrderAndRepeats) {
  EXPECT_EQ(split_anchor_hosts(" a ,,b,a"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(split_anchor_hosts(""), std::vector<std::string>{});
  EXPECT_EQ(split_anchor_hosts("\t, ,"), std::vector<std::string>{});
  EXPECT_EQ(split_anchor_hosts("h:1"), std::vector<std::string>{"h:1"});
}

}  // namespace
}  // namespace lib
