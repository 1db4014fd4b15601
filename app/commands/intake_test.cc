// Staged uploads, path inspection and the files a send takes, through dispatch.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/commands/intake.h"
#include "app/commands/testing_dispatch.h"
#include "core/client/messaging/reading.h"

namespace {

namespace fs = std::filesystem;
using apptest::contents;

// The dispatch fixture; `said` gives an answer's text followed by " ok" or " err", which is what
// these expectations compare against.
class IntakeTest : public apptest::DispatchTest {
 protected:
  // The values are spliced into the JSON without escaping, so each argument must already be valid
  // JSON text; the doubled backslash below is a JSON escape.
  std::string stage(const std::string& id, const std::string& name, std::uint64_t offset, const std::string& b64) {
    return said("stage_chunk", R"({"id":")" + id + R"(","name":")" + name + R"(","offset":)" +
                                   std::to_string(offset) + R"(,"data":")" + b64 + R"("})");
  }
  // Builds the answer a successful stage_chunk gives: the path as a JSON string plus " ok".
  std::string quoted(const fs::path& p) { return "\"" + p.string() + "\" ok"; }
};

TEST_F(IntakeTest, PiecesGoWhereTheFileEnds) {
  const fs::path file = dir_.path() / "staging" / "u1" / "_report_.pdf";
  // The second call's offset shows that the first piece is 5 bytes long, so together the two
  // pieces make the 11 bytes checked below.
  EXPECT_EQ(stage("u1", R"(..\\report?.pdf)", 0, "aGVsbG8="), quoted(file));
  EXPECT_EQ(stage("u1", R"(..\\report?.pdf)", 5, "IHdvcmxk"), quoted(file));
  EXPECT_EQ(contents(file), "hello world");
  // A repeated or skipped piece is refused and changes nothing.
  EXPECT_EQ(stage("u1", R"(..\\report?.pdf)", 5, "IHdvcmxk"), "offset err");
  EXPECT_EQ(stage("u1", R"(..\\report?.pdf)", 12, "IHdvcmxk"), "offset err");
  EXPECT_EQ(contents(file), "hello world");
  // Offset 0 starts the file again: it is truncated and rewritten.
  EXPECT_EQ(stage("u1", R"(..\\report?.pdf)", 0, "aGk="), quoted(file));
  EXPECT_EQ(contents(file), "hi");
  // Text that is not valid Base64 answers with the decoder's own message.
  EXPECT_EQ(stage("u1", "x", 0, "aGk"), "texto no válido err");
  // An empty piece makes an empty file.
  EXPECT_EQ(stage("u2", "", 0, ""), quoted(dir_.path() / "staging" / "u2" / "fichero"));
  EXPECT_EQ(fs::file_size(dir_.path() / "staging" / "u2" / "fichero"), 0u);
}

TEST_F(IntakeTest, UploadIdsAreOneTo64LettersDigitsOrDashes) {
  // Refused in turn: 65 letters, an underscore, a dot, the empty id, and a slash.
  for (const std::string& id : {std::string(65, 'a'), std::string("a_b"), std::string("a.b"), std::string(""),
                               std::string("../x")}) {
    EXPECT_EQ(stage(id, "x", 0, "aGk="), "id err") << id;
  }
  // 64 characters, the upper bound, is still accepted.
  EXPECT_EQ(stage(std::string(64, 'a'), "x", 0, "aGk="), quoted(dir_.path() / "staging" / std::string(64, 'a') / "x"));
  EXPECT_EQ(stage("A-9", "x", 0, "aGk="), quoted(dir_.path() / "staging" / "A-9" / "x"));
}

TEST_F(IntakeTest, TheBoundCountsWhatIsThereAndRemovesTheUpload) {
  const fs::path folder = dir_.path() / "staging" / "big";
  ASSERT_EQ(stage("big", "x", 0, "aGk="), quoted(folder / "x"));
  // The file is grown so that the next valid offset is one byte below the bound; the offsets that
  // follow show that each piece is one byte.
  fs::resize_file(folder / "x", commands::kMaxFileSize - 1);
  EXPECT_EQ(stage("big", "x", commands::kMaxFileSize - 1, "eA=="), quoted(folder / "x"));
  // The file is now exactly kMaxFileSize, so one more byte passes the bound.
  EXPECT_EQ(stage("big", "x", commands::kMaxFileSize, "eA=="), "file_too_big err");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(IntakeTest, InspectFollowsLinksAndNamesTheLastComponent) {
  fs::create_directory(dir_.path() / "d");
  fs::create_directory_symlink(dir_.path() / "d", dir_.path() / "ln");
  std::ofstream(dir_.path() / "f.txt") << "abc";
  const std::string d = dir_.path().string();
  // Expected: "/" has an empty name and is a directory; "missing" fails stat, so size 0; "ln" is
  // followed to a directory; a trailing "/" still names "d".
  const Answer a = call("inspect_paths", R"({"paths":["/",")" + d + R"(/missing",")" + d + R"(/f.txt",")" + d +
                                             R"(/ln",")" + d + R"(/d/"]})");
  ASSERT_TRUE(a.ok) << a.text;
  std::string got;
  const auto list = json::Value::from_str(a.text);
  for (const auto& e : list->as_array()) {
    // Each entry is printed as name, "/" for directories, "=" and then the size for files only.
    got += std::string(e.find("name")->as_string()) + (e.find("is_dir")->as_bool() ? "/" : "") + "=";
    got += e.find("is_dir")->as_bool() ? "" : e.find("size")->to_string();
    got += " ";
  }
  EXPECT_EQ(got, "/= missing=0 f.txt=3 ln/= d/= ");
  EXPECT_EQ(json::Value::from_str(a.text)->as_array()[1].find("path")->as_string(), d + "/missing");
}

TEST(LastComponent, SkipsEmptyAndDotComponents) {
  EXPECT_EQ(commands::last_component("/a/b/"), "b");
  EXPECT_EQ(commands::last_component("/a/b/."), "b");
  // A backslash is no separator, so the whole text is one component.
  EXPECT_EQ(commands::last_component("a\\b"), "a\\b");
  EXPECT_EQ(commands::last_component("/"), std::nullopt);
  EXPECT_EQ(commands::last_component("/a/.."), std::nullopt);
  // The invalid byte comes back as U+FFFD in UTF-8.
  EXPECT_EQ(commands::last_component("/a/\xff.txt"), "\xEF\xBF\xBD.txt");
}

TEST(StagedFolder, OnlyTheLexicalFormCounts) {
  const fs::path data = "/d/data";
  EXPECT_EQ(commands::staged_folder(data, "/d/data/staging/u1/f.txt"), fs::path("/d/data/staging/u1"));
  // A doubled slash is allowed because empty components are dropped.
  EXPECT_EQ(commands::staged_folder(data, "/d//data/staging/u1/f.txt"), fs::path("/d/data/staging/u1"));
  // Refused in turn: "..", "..", too few components, too many, a bad id, ".", a relative path, and
  // an empty id.
  for (const char* p : {"/d/data/staging/../victim/f.txt", "/d/data/staging/u1/../../victim", "/d/data/staging/u1",
                        "/d/data/staging/u1/a/b", "/d/data/staging/a_b/f", "/d/data/staging/./u1/f",
                        "d/data/staging/u1/f", "/d/data/staging//f"}) {
    EXPECT_EQ(commands::staged_folder(data, p), std::nullopt) << p;
  }
}

class SendFilesTest : public IntakeTest {
 protected:
  void SetUp() override {
    // Joins a fixture space "s1" with one public channel, which the sends below post to.
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}});
    ASSERT_TRUE(space_.client);
  }
  std::string send_paths(const std::string& space, const std::string& path) {
    return said("send", R"({"space":")" + space + R"(","channel":"c-general","text":"","mentions":[],"paths":[")" +
                            path + R"("],"inline":[]})");
  }
  apptest::Space space_;
};

TEST_F(SendFilesTest, ASentUploadIsReleasedAndOthersStay) {
  ASSERT_EQ(stage("u1", "r.pdf", 0, "aGVsbG8="), quoted(dir_.path() / "staging" / "u1" / "r.pdf"));
  const std::string staged = (dir_.path() / "staging" / "u1" / "r.pdf").string();
  // A send refused for an unknown space leaves the staged file in place.
  EXPECT_EQ(send_paths("nope", staged), "no_space err");
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_EQ(send_paths("s1", staged).size(), 37u);
  // Only the sent upload's folder goes; the staging folder itself stays.
  EXPECT_FALSE(fs::exists(dir_.path() / "staging" / "u1"));
  EXPECT_TRUE(fs::exists(dir_.path() / "staging"));

  // A path that only looks inside the staging folder is sent, and its folder kept.
  fs::create_directory(dir_.path() / "victim");
  std::ofstream(dir_.path() / "victim" / "f.txt") << "x";
  // The ".." makes staged_folder refuse this path, so it is read as an ordinary file and its
  // folder is kept.
  EXPECT_EQ(send_paths("s1", (dir_.path() / "staging" / ".." / "victim" / "f.txt").string()).size(), 37u);
  EXPECT_TRUE(fs::exists(dir_.path() / "victim" / "f.txt"));
  auto msgs = client::messages(*space_.client, "c-general", std::nullopt, 10);
  // The test expects the two messages oldest first: the staged upload, then the ordinary file.
  ASSERT_TRUE(msgs && msgs->size() == 2);
  EXPECT_EQ(msgs->at(0).files.at(0).name, "r.pdf");
  EXPECT_EQ(msgs->at(1).files.at(0).name, "f.txt");
  EXPECT_EQ(msgs->at(1).files.at(0).size, 1u);
}

}  // namespace
