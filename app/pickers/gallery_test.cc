// The gallery scan on a real tree, the paging of the picker state, and free file names.
#include "app/pickers/gallery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "app/lib/testing_app.h"
#include "app/pickers/folders.h"
#include "app/pickers/state.h"

namespace {

namespace fs = std::filesystem;

// Creates the parent folders and writes the bytes. When `mtime` is given it sets both access and
// modification time to it; a failed utime fails the calling test through ASSERT.
void write(const fs::path& p, const std::string& bytes, std::optional<std::int64_t> mtime = std::nullopt) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  if (mtime) {
    utimbuf t{static_cast<time_t>(*mtime), static_cast<time_t>(*mtime)};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }
}

// The tree mixes the pictures that must be listed with each case the scan must leave out. The
// expected string pins both which files are listed and their order.
TEST(GalleryScan, ListsVisiblePicturesWithinTheBounds) {
  apptest::TempDir dir;
  const fs::path r = dir.path();
  // Same time as link.png below, which lists its target's time, so the two tie and fall back to
  // name order.
  write(r / "a/x.png", "x", 978307200);  // 2001-01-01
  // Seven folders below the root, one past the depth bound, so deep.png is left out; six.png, six
  // levels down, is listed.
  write(r / "a/b/c/d/e/f/g/deep.png", "d");
  write(r / "a/b/c/d/e/f/six.png", "6", 1000);
  write(r / "root.JPG", "j", 2000);
  write(r / ".hidden.png", "h");
  write(r / ".cache/y.png", "y");
  write(r / "notes.txt", "n");
  write(r / "README", "r");
  // A name with no dot, and one ending in a dot, have no extension and are not pictures.
  write(r / "png", "r");
  write(r / "dot.", "r");
  // Empty, so it is left out although its extension matches.
  write(r / "empty.png", "");
  // Before 1970, so its mtime reads 0 and it sorts last.
  write(r / "old.png", "o", -315619200);  // 1960
  // A linked folder, which the scan never enters.
  fs::create_directory_symlink("/usr", r / "sl");
  fs::create_symlink("a/x.png", r / "link.png");
  // A link whose target does not exist is not listed.
  fs::create_symlink("missing.png", r / "dangling.png");

  const auto scan = pickers::scan_gallery(r.string());
  EXPECT_FALSE(scan.truncated);
  std::string got;
  for (const auto& f : scan.files) got += f.folder + "/" + f.name + "@" + std::to_string(f.mtime) + " ";
  // Newest first: link.png and x.png tie at 978307200 and then order by name. Root files show an
  // empty folder, and six.png reports only "a", the subfolder directly under the root.
  EXPECT_EQ(got, "/link.png@978307200 a/x.png@978307200 /root.JPG@2000 a/six.png@1000 /old.png@0 ");
  // The link's size is its target's one byte, while its path stays the link's own.
  EXPECT_EQ(scan.files[0].size, 1u);
  EXPECT_EQ(scan.files[0].path, r.string() + "/link.png");
  EXPECT_EQ(scan.files[1].path, r.string() + "/a/x.png");

  // A trailing "/" on the root does not change its name; 7 passes through unchanged as the ms
  // value.
  const auto root = pickers::gallery_root(r.string() + "/", scan, 7);
  EXPECT_EQ(root.root_name, r.filename().string());
  EXPECT_TRUE(root.exists);
  // Five pictures. The root's own files make no folder entry, so only "a" is there; it counts
  // x.png and six.png and takes its latest time from x.png.
  EXPECT_EQ(root.total, 5u);
  ASSERT_EQ(root.folders.size(), 1u);
  EXPECT_EQ(root.folders[0].rel, "a");
  EXPECT_EQ(root.folders[0].count, 2u);
  EXPECT_EQ(root.folders[0].latest, 978307200);

  // A root that does not exist scans empty and reports exists as false.
  const auto missing = pickers::gallery_root((r / "none").string(), pickers::scan_gallery((r / "none").string()), 0);
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.total, 0u);
  // The filesystem root keeps "/" as its name.
  EXPECT_EQ(pickers::gallery_root("/", {}, 0).root_name, "/");
}

TEST(GalleryPage, FolderFilterOffsetAndTheCapOf500) {
  std::vector<views::GalleryFile> files;
  // Odd indexes get folder "odd" and even ones the empty folder, 350 each.
  for (int i = 0; i < 700; ++i) files.push_back({"/p/" + std::to_string(i), std::to_string(i), 0, 1, i % 2 ? "odd" : ""});
  pickers::set_files(files);
  // A limit of 1000 is cut to the cap of 500.
  EXPECT_EQ(pickers::list_allowed(std::nullopt, 0, 1000).size(), 500u);
  // An empty folder string filters nothing: offset 650 of 700 leaves 50.
  EXPECT_EQ(pickers::list_allowed(std::string(), 650, 1000).size(), 50u);
  EXPECT_EQ(pickers::list_allowed(std::nullopt, 700, 10).size(), 0u);
  EXPECT_EQ(pickers::list_allowed(std::nullopt, 0, 0).size(), 0u);
  // The offset counts only matching entries. The odd names run 1, 3, 5, 7, 9, so skipping two
  // starts the page at "5" and three entries end at "9".
  auto odd = pickers::list_allowed(std::string("odd"), 2, 3);
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].name, "5");
  EXPECT_EQ(odd[2].name, "9");
  EXPECT_EQ(pickers::list_allowed(std::string("none"), 0, 10).size(), 0u);
}

TEST(GalleryRoots, AnEqualRootIsAddedOnce) {
  // The state is process-wide, so this root uses paths no other test uses. A doubled or trailing
  // separator still counts as equal, but letter case does not.
  pickers::add_root("/roots/Fotos/");
  EXPECT_TRUE(pickers::has_root("/roots//Fotos"));
  EXPECT_FALSE(pickers::has_root("/roots/fotos"));
  EXPECT_TRUE(pickers::is_allowed("/roots/Fotos/a.png"));
}

// One unique_path case: the name asked for, the files already in the folder, and the free name
// expected.
struct UniqueCase {
  const char* name;
  std::vector<const char*> present;
  const char* want;
};
class UniquePathTest : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(UniquePathTest, FirstFreeNumberBeforeTheLastDot) {
  apptest::TempDir dir;
  const fs::path folder = dir.path() / "new" / "dl";  // made by the call
  for (const char* p : GetParam().present) write(folder / p, "x");
  // The expected answer puts " (n)" before the last dot, with the lowest n not yet taken.
  EXPECT_EQ(commands::unique_path(folder, GetParam().name), folder / GetParam().want);
  EXPECT_TRUE(fs::is_directory(folder));
}

// A name with no dot gets the number at its end. ".bashrc", whose only dot comes first, has an
// empty stem and gets " (1)" before the dot.
INSTANTIATE_TEST_SUITE_P(Table, UniquePathTest, ::testing::Values(
    UniqueCase{"foto.png", {}, "foto.png"},
    UniqueCase{"foto.png", {"foto.png", "foto (1).png"}, "foto (2).png"},
    UniqueCase{"LEEME", {"LEEME"}, "LEEME (1)"},
    UniqueCase{"archivo.tar.gz", {"archivo.tar.gz"}, "archivo.tar (1).gz"},
    UniqueCase{".bashrc", {".bashrc"}, " (1).bashrc"}));

}  // namespace
