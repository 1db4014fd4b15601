// Attachments shown, dragged and saved, through dispatch, on a space whose files were sent
// from this device (so their plain copies are local), and the replacing copy.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/commands/files.h"
#include "app/commands/testing_dispatch.h"
#include "app/testing/scoped_env.h"
#include "base/encoding.h"
#include "core/client/messaging/reading.h"

namespace {

namespace fs = std::filesystem;
using apptest::contents;

// The inode, or 0 when stat fails; a changed number shows the target was replaced by rename, not
// rewritten in place.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FilesTest : public apptest::DispatchTest {
 protected:
  void SetUp() override {
    // Each test starts with space s1 holding one message in c-general, sent with a single inline
    // attachment.
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}});
    ASSERT_TRUE(space_.client);
    const Answer sent = call("send", R"({"space":"s1","channel":"c-general","text":"","mentions":[],"paths":[],)"
                                     R"("inline":[{"name":"p.png","data":")" + base::base64_encode(bytes_, base::Base64::standard) + R"("}]})");
    ASSERT_TRUE(sent.ok) << sent.text;
    auto msgs = client::messages(*space_.client, "c-general", std::nullopt, 10);
    ASSERT_TRUE(msgs && msgs->size() == 1 && msgs->front().files.size() == 1);
    file_ = msgs->front().files[0];
  }
  std::string ref(const model::FileRef& f) { return json::serialize(f); }
  std::string with(const std::string& space, const model::FileRef& f) {
    return R"({"space":")" + space + R"(","file":)" + ref(f) + "}";
  }

  // Eight bytes, far under kMaxImageData, so the first image_data call succeeds.
  const std::vector<std::uint8_t> bytes_{0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  apptest::Space space_;
  model::FileRef file_;
};

TEST_F(FilesTest, ImageDataIsADataUrlOfSmallPicturesOnly) {
  EXPECT_EQ(file_.mime, "image/png");
  EXPECT_EQ(said("image_data", with("s1", file_)),
            "\"data:image/png;base64," + base::base64_encode(bytes_, base::Base64::standard) + "\" ok");
  // Each bad ref is asked under the unknown space "nope": a ref that passes fits_image_data
  // reaches the space lookup and answers no_space, which pins the 40 MiB bound from both sides.
  auto bad = [&](auto change) {
    model::FileRef f = file_;
    change(f);
    return said("image_data", with("nope", f));
  };
  EXPECT_EQ(bad([](auto& f) { f.mime = "Image/png"; }), "not_image err");
  EXPECT_EQ(bad([](auto& f) { f.mime = "image"; }), "not_image err");
  EXPECT_EQ(bad([](auto& f) { f.mime = "application/pdf"; }), "not_image err");
  EXPECT_EQ(bad([](auto& f) { f.size = commands::kMaxImageData + 1; }), "not_image err");
  EXPECT_EQ(bad([](auto& f) { f.size = commands::kMaxImageData; }), "no_space err");
}

TEST_F(FilesTest, DragPathIsThePlainCopyAndABadBlobIsDamaged) {
  const Answer a = call("drag_path", with("s1", file_));
  ASSERT_TRUE(a.ok) << a.text;
  const fs::path path = json::Value::from_str(a.text)->as_string();
  EXPECT_EQ(path.filename(), "p.png");
  // The plain copy sits at .../files/<blob>/<name>.
  EXPECT_EQ(path.parent_path().filename(), file_.blob);
  EXPECT_EQ(path.parent_path().parent_path().filename(), "files");
  EXPECT_EQ(contents(path), std::string(bytes_.begin(), bytes_.end()));
  model::FileRef f = file_;
  // A blob that climbs out of its folder is refused with the fetch's own text, which matches no
  // code and so is answered whole.
  f.blob = "../../x";
  EXPECT_EQ(said("drag_path", with("s1", f)), "adjunto dañado err");
  EXPECT_EQ(said("drag_path", with("nope", file_)), "no_space err");
}

TEST_F(FilesTest, SavingToTheTestFolderNeverOverwrites) {
  apptest::ScopedEnv env;
  const fs::path dl = dir_.path() / "dl";
  // Both variables are set, so saving skips the dialog and uses dl.
  env.set("VOKRA_SAVE_DIR", dl.c_str());
  env.set("VOKRA_DATA", dir_.path().c_str());
  EXPECT_EQ(said("save_file", with("s1", file_)), "\"" + (dl / "p.png").string() + "\" ok");
  // The second save keeps the first file and lands under a numbered name.
  EXPECT_EQ(said("save_file", with("s1", file_)), "\"" + (dl / "p (1).png").string() + "\" ok");
  EXPECT_EQ(contents(dl / "p (1).png"), std::string(bytes_.begin(), bytes_.end()));
}

TEST(CopyReplacing, RenamesOverTheTargetAndKeepsItOnFailure) {
  apptest::TempDir dir;
  const fs::path src = dir.path() / "src", target = dir.path() / "t.png";
  std::ofstream(src) << "new";
  std::ofstream(target) << "old";
  const ino_t before = inode(target);
  // The target already exists, so this takes the temporary-and-rename path.
  ASSERT_TRUE(commands::copy_replacing(src, target));
  EXPECT_EQ(contents(target), "new");
  EXPECT_NE(inode(target), before);
  // Only src and the target remain: no temporary was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  auto missing = commands::copy_replacing(dir.path() / "none", target);
  ASSERT_FALSE(missing);
  // The failure is the system's text for the unopenable source, and the target keeps its content.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(contents(target), "new");
  // A source that cannot be read past its opening (a folder) leaves no temporary behind.
  EXPECT_FALSE(commands::copy_replacing(dir.path(), target));
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
