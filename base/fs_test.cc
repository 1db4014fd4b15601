/*
 * Tests write_file_atomic, create_private_dirs and default_data_dir against a real temporary
 * folder, with the process umask and environment changed. Parameterised tables try each mode
 * against several umasks and each mix of environment variables, and the fixtures put back the
 * umask and the three variables afterwards.
 */
#include "base/fs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, hence the writable copy in tmpl; each test gets its
    // own new folder.
    std::string tmpl = (stdfs::temp_directory_path() / "vokra-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    stdfs::remove_all(dir_, ec);
  }

  stdfs::path dir_;
};

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the
  // result compares directly with 0600.
  return st.st_mode & 07777;
}

// Restores the process umask when the test ends, whatever it asserted.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

struct ModeCase {
  mode_t mode;
  mode_t umask;
};

// Prints both values in octal, so a failing case reads like "mode 644 umask 77".
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "mode " << std::oct << c.mode << " umask " << c.umask << std::dec;
}

class WriteModeTest : public TempDir, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(WriteModeTest, FileHasExactlyTheGivenMode) {
  UmaskGuard guard(GetParam().umask);
  const stdfs::path final_path = dir_ / "spaces.json";
  const stdfs::path tmp = dir_ / "spaces.json.tmp";
  // Nine bytes, including a NUL and a 0xff byte, so the write must carry binary data whole; the
  // length argument is needed because the literal's own NUL would otherwise end the string.
  const std::string bytes("{\"a\":1}\0\xff", 9);
  ASSERT_TRUE(write_file_atomic(final_path, tmp, bytes, GetParam().mode));
  EXPECT_EQ(read_all(final_path), bytes);
  // With umask 077, open alone would turn 0644 into 0600; only the fchmod gives exactly the
  // requested mode.
  EXPECT_EQ(mode_of(final_path), GetParam().mode);
  EXPECT_FALSE(stdfs::exists(tmp));
}

INSTANTIATE_TEST_SUITE_P(Table, WriteModeTest,
                         ::testing::Values(ModeCase{0600, 0}, ModeCase{0600, 077},
                                           ModeCase{0644, 077}, ModeCase{0640, 0}));

TEST_F(TempDir, WriteReplacesFileAndStaleTmp) {
  const stdfs::path final_path = dir_ / "key";
  const stdfs::path tmp = dir_ / "key.tmp";
  // Both this content and the stale tmp below are longer than "new", so reading back exactly "new"
  // shows the tmp was truncated and the target replaced whole.
  ASSERT_TRUE(write_file_atomic(final_path, tmp, "old and longer", 0600));
  // A tmp left by a crash, with a looser mode: O_TRUNC keeps its mode, fchmod must not.
  { std::ofstream(tmp) << "stale stale stale stale"; }
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);

  ASSERT_TRUE(write_file_atomic(final_path, tmp, "new", 0600));
  EXPECT_EQ(read_all(final_path), "new");
  EXPECT_EQ(mode_of(final_path), 0600u);
  EXPECT_FALSE(stdfs::exists(tmp));
}

TEST_F(TempDir, WriteIntoMissingFolderNamesThePath) {
  const stdfs::path tmp = dir_ / "missing" / "x.tmp";
  // The missing folder makes the first step, opening tmp, fail with ENOENT, so the error names tmp
  // under "crear".
  auto r = write_file_atomic(dir_ / "missing" / "x", tmp, "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
  EXPECT_EQ(r.error().display(), "crear " + tmp.string() + ": No such file or directory");
}

TEST_F(TempDir, FailedRenameRemovesTmpAndKeepsTarget) {
  // A non-empty folder in the way: rename(2) refuses to replace it.
  const stdfs::path final_path = dir_ / "target";
  const stdfs::path tmp = dir_ / "target.tmp";
  stdfs::create_directory(final_path);
  { std::ofstream(final_path / "inside") << "x"; }

  auto r = write_file_atomic(final_path, tmp, "data", 0600);
  ASSERT_FALSE(r);
  // The error names final_path, not tmp; message() leaves out the cause text, so the test does not
  // depend on which errno rename reports.
  EXPECT_EQ(r.error().message(), "renombrar " + final_path.string());
  EXPECT_FALSE(stdfs::exists(tmp));
  EXPECT_TRUE(stdfs::is_directory(final_path));
}

TEST_F(TempDir, CreatePrivateDirsMakesEachMissingLevel0700) {
  UmaskGuard guard(0777);  // would leave 0000 folders without the chmod
  ASSERT_EQ(::mkdir((dir_ / "have").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "have").c_str(), 0755), 0);

  // The trailing "" gives an empty last component, which the loop skips.
  ASSERT_TRUE(create_private_dirs(dir_ / "have" / "a" / "b" / ""));
  EXPECT_EQ(mode_of(dir_ / "have"), 0755u);  // existing folders are left alone
  EXPECT_EQ(mode_of(dir_ / "have" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "have" / "a" / "b"), 0700u);
  EXPECT_TRUE(create_private_dirs(dir_ / "have" / "a" / "b"));  // all there: nothing to do
}

TEST_F(TempDir, CreatePrivateDirsThroughAFileFails) {
  { std::ofstream(dir_ / "file") << "x"; }
  const stdfs::path want = dir_ / "file" / "sub";
  // stat finds that "file" is not a folder, so the call stops with ENOTDIR before any mkdir, and
  // the message names the whole requested path.
  auto r = create_private_dirs(want);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
  EXPECT_EQ(r.error().message(), "crear carpeta " + want.string());
}

struct DataDirCase {
  const char* vokra_data;  // nullptr: unset
  const char* xdg_data_home;
  const char* home;
  const char* want;  // nullptr: the password database's home + "/.local/share/vokra"
};

void PrintTo(const DataDirCase& c, std::ostream* os) {
  // Set values print quoted and nullptr prints as unset, so an empty value and an unset one stay
  // distinct in test names.
  auto show = [os](const char* v) { *os << (v ? "\"" + std::string(v) + "\"" : "unset"); };
  *os << "VOKRA_DATA=";
  show(c.vokra_data);
  *os << " XDG_DATA_HOME=";
  show(c.xdg_data_home);
  *os << " HOME=";
  show(c.home);
}

class DataDirTest : public ::testing::TestWithParam<DataDirCase> {
 protected:
  static constexpr const char* kVars[] = {"VOKRA_DATA", "XDG_DATA_HOME", "HOME"};

  void SetUp() override {
    for (const char* v : kVars) {
      const char* value = std::getenv(v);
      // nullopt records an unset variable, so TearDown unsets it again instead of setting it to
      // empty.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      set(kVars[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
  }
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::vector<std::optional<std::string>> saved_;
};

TEST_P(DataDirTest, FollowsTheEnvironment) {
  const DataDirCase& c = GetParam();
  set("VOKRA_DATA", c.vokra_data);
  set("XDG_DATA_HOME", c.xdg_data_home);
  set("HOME", c.home);
  std::string want;
  if (c.want) {
    want = c.want;
  } else {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // With HOME unset or empty, default_data_dir falls back to the password database, so the
    // expected path is taken from it here too.
    want = std::string(pw->pw_dir) + "/.local/share/vokra";
  }
  EXPECT_EQ(default_data_dir(), stdfs::path(want));
}

// An empty VOKRA_DATA counts as unset and falls through to XDG; a relative XDG_DATA_HOME such as
// "rel/data" is ignored, giving "/h/.local/share/vokra"; the last two rows reach the password
// database.
INSTANTIATE_TEST_SUITE_P(
    Table, DataDirTest,
    ::testing::Values(DataDirCase{"/d", "/x", "/h", "/d"},
                      DataDirCase{"", "/x", "/h", "/x/vokra"},
                      DataDirCase{nullptr, "/x", "/h", "/x/vokra"},
                      DataDirCase{nullptr, "", "/h", "/h/.local/share/vokra"},
                      DataDirCase{nullptr, "rel/data", "/h", "/h/.local/share/vokra"},
                      DataDirCase{nullptr, nullptr, "/h", "/h/.local/share/vokra"},
                      DataDirCase{nullptr, nullptr, nullptr, nullptr},
                      DataDirCase{nullptr, nullptr, "", nullptr}));

}  // namespace
}  // namespace base::fs
