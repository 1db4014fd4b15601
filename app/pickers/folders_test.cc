/*
 * Tests the user-folder lookups against a user-dirs.dirs file written into a temporary home, each
 * case in a forked child, and the folder set built from gallery files.
 */
#include "app/pickers/folders.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/folders.h"

namespace pickers {
namespace {

namespace fs = std::filesystem;

// GLib reads HOME and user-dirs.dirs once per process, so every case runs in a child of its
// own (a death test that exits 0 when all its checks held).
class UserFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart; every case of one run reuses the same folder,
    // which TearDown removes.
    home_ = fs::temp_directory_path() / ("vokra-folders-" + std::to_string(::getpid()));
    fs::create_directories(home_ / ".config");
  }
  void TearDown() override { fs::remove_all(home_); }
  void write_user_dirs(const std::string& text) {
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << text;
  }
  void point_glib_here() {
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  }
  fs::path home_;
};

TEST_F(UserFoldersTest, KnownFoldersWinAndMissingOnesFallBackOnTheProfile) {
  write_user_dirs("XDG_PICTURES_DIR=\"$HOME/Fotos\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EXIT(
      {
        point_glib_here();
        bool ok = pictures_dir() == home_ / "Fotos" && documents_dir() == home_ / "Docs" &&
                  commands::downloads_dir() == home_ / "Downloads";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(UserFoldersTest, WithoutKnownFoldersThePicturesLeafIsJoinedAndDocumentsIsTheProfile) {
  write_user_dirs("# nothing set\n");
  EXPECT_EXIT(
      {
        point_glib_here();
        bool ok = pictures_dir() == home_ / "Pictures" && documents_dir() == home_ &&
                  commands::downloads_dir() == home_ / "Downloads" &&
                  !fs::exists(home_ / "Pictures");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(UserFoldersTest, AFolderThatIsNotUtf8CountsAsMissing) {
  write_user_dirs("XDG_PICTURES_DIR=\"$HOME/\xFF\"\n");
  EXPECT_EXIT(
      {
        point_glib_here();
        std::exit(pictures_dir() == home_ / "Pictures" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PathSet, DistinctNonEmptyFoldersByteForByte) {
  std::vector<views::GalleryFile> files = {
      {.path = "/a/x.png", .folder = "a"}, {.path = "/a/y.png", .folder = "a"},
      {.path = "/A/z.png", .folder = "A"}, {.path = "/w.png", .folder = ""}};
  // Four files give two labels: "a" once despite two files, "A" apart from it, and the empty root
  // label dropped.
  EXPECT_EQ(path_set(files), (std::unordered_set<std::string>{"a", "A"}));
}

}  // namespace
}  // namespace pickers
