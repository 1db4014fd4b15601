// The message rows through dispatch, on a space joined in a temp folder with the core's
// fixture peers.
#include <sys/stat.h>

#include <fstream>

#include "app/commands/testing_dispatch.h"
#include "base/json/value.h"
#include "core/client/messaging/reading.h"

namespace {

namespace fs = std::filesystem;

// Each test starts from space "s1", named "Acme", with one public channel "c-general", joined
// through the fixture.
class MessageRowsTest : public apptest::DispatchTest {
 protected:
  void SetUp() override {
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}});
    ASSERT_TRUE(space_.client);
  }
  // `members` follows the defaults, so the unknown_person case is expected to answer for the
  // later, repeated "mentions" key.
  std::string send(const std::string& members) {
    return said("send", R"({"space":"s1","channel":"c-general","thread":null,"replyTo":null,"mentions":[],)"
                        R"("paths":[],"inline":[],)" + members + "}");
  }
  // A non-array answer comes back as a one-element list quoting it, so the failing assertion shows
  // the answer.
  std::vector<std::string> texts(const std::string& answer) {
    std::vector<std::string> out;
    auto v = json::Value::from_str(answer);
    if (!v || !v->is_array()) return {"not a list: " + answer};
    for (const auto& m : v->as_array()) out.emplace_back(m.find("text")->as_string());
    return out;
  }

  apptest::Space space_;
};

// 155 messages with the default page of 150 give the newest, m6 to m155; paging before m6's ord
// returns the remaining 5.
TEST_F(MessageRowsTest, PagesOfAChannelHold150UnlessTold) {
  for (int i = 1; i <= 155; ++i) ASSERT_TRUE(apptest::eva_writes(space_, "c-general", "m" + std::to_string(i)));
  const Answer page = call("messages", R"({"space":"s1","channel":"c-general"})");
  ASSERT_TRUE(page.ok) << page.text;
  auto list = texts(page.text);
  ASSERT_EQ(list.size(), 150u);
  EXPECT_EQ(list.front(), "m6");
  EXPECT_EQ(list.back(), "m155");
  auto first = json::Value::from_str(page.text)->as_array()[0].find("ord")->to_string();
  EXPECT_EQ(texts(call("messages", R"({"space":"s1","channel":"c-general","before":)" + first + "}").text).size(), 5u);
  // An explicit limit of 0 is an empty page, not the default.
  EXPECT_EQ(said("messages", R"({"space":"s1","channel":"c-general","limit":0})"), "[] ok");
  EXPECT_EQ(said("messages", R"({"space":"nope","channel":"c-general"})"), "no_space err");
  EXPECT_EQ(said("search", R"({"space":"s1","q":"   "})"), "[] ok");
  EXPECT_EQ(texts(call("search", R"({"space":"s1","q":"m155"})").text), std::vector<std::string>{"m155"});
}

// Each refusal is checked in order: blank text, an unknown mention, refused inline data, then a
// missing path, which wins over the unknown space "nope".
TEST_F(MessageRowsTest, SendChecksFilesBeforeTheSpaceAndTextAfter) {
  EXPECT_EQ(send(R"("text":"   ")"), "mensaje vacío err");
  EXPECT_EQ(send(R"("text":"x","mentions":["nadie"])"), "unknown_person err");
  EXPECT_EQ(send(R"("text":"x","inline":[{"name":"a.txt","data":"aGk"}])"), "texto no válido err");
  EXPECT_EQ(said("send", R"({"space":"nope","channel":"c","text":"x","mentions":[],"paths":["/nonexistent"],)"
                         R"("inline":[]})"),
            "No such file or directory (os error 2) err");
  EXPECT_EQ(said("send", R"({"space":"nope","channel":"c","text":"x","mentions":[],"paths":[],"inline":[]})"),
            "no_space err");
  // Nothing of the refused ones was stored.
  EXPECT_EQ(said("messages", R"({"space":"s1","channel":"c-general"})"), "[] ok");

  // Blank text is accepted when a file goes with it; the inline file here is a pair and is stored
  // with size 2.
  const Answer sent = call("send", R"({"space":"s1","channel":"c-general","text":"   ","mentions":["@channel"],)"
                                   R"("paths":[],"inline":[["a.txt","aGk="]]})");
  ASSERT_TRUE(sent.ok) << sent.text;
  const std::string id(json::Value::from_str(sent.text)->as_string());
  EXPECT_EQ(id.size(), 32u);
  auto msgs = client::messages(*space_.client, "c-general", std::nullopt, 10);
  ASSERT_TRUE(msgs && msgs->size() == 1);
  EXPECT_EQ(msgs->front().id, id);
  ASSERT_EQ(msgs->front().files.size(), 1u);
  EXPECT_EQ(msgs->front().files[0].name, "a.txt");
  EXPECT_EQ(msgs->front().files[0].size, 2u);
}

// Eva's message cannot be edited by this device's person, but its delete succeeds and marks it
// deleted.
TEST_F(MessageRowsTest, OnlyTheAuthorEditsAndAnAdminDeletesAnyone) {
  ASSERT_TRUE(apptest::eva_writes(space_, "c-general", "de Eva"));
  const std::string eva = client::messages(*space_.client, "c-general", std::nullopt, 10)->front().id;
  EXPECT_EQ(said("edit", R"({"space":"s1","id":")" + eva + R"(","text":"mío"})"), "no es tuyo err");
  EXPECT_EQ(said("delete", R"({"space":"s1","id":")" + eva + R"("})"), "null ok");
  EXPECT_TRUE(client::messages(*space_.client, "c-general", std::nullopt, 10)->front().deleted);
  EXPECT_EQ(said("mark_read", R"({"space":"s1","channel":"c-general"})"), "null ok");
  // Typing on an unknown space still answers null.
  EXPECT_EQ(said("typing", R"({"space":"nope","channel":"c-general"})"), "null ok");
  EXPECT_EQ(said("activity", R"({"space":"s1"})"), "[] ok");
}

TEST_F(MessageRowsTest, SetActiveSavesOnlyAChangedChannel) {
  const fs::path file = dir_.path() / "app.json";
  // Modification time in nanoseconds, or -1 when the file is absent, which lets the test see
  // whether app.json was rewritten.
  auto mtime = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : -1LL;
  };
  EXPECT_EQ(said("set_active", R"({"space":"s1","channel":"c-general"})"), "null ok");
  const auto first = mtime();
  ASSERT_GT(first, 0);
  EXPECT_EQ(state_->active.get(), (lib::ActiveChannel{{"s1", "c-general"}}));
  // With the file removed, a rewrite would recreate it; repeating the same channel must not.
  fs::remove(file);
  EXPECT_EQ(said("set_active", R"({"space":"s1","channel":"c-general"})"), "null ok");
  EXPECT_FALSE(fs::exists(file));
  // A null channel empties the open channel but leaves last_channels as it was.
  EXPECT_EQ(said("set_active", R"({"space":"s1","channel":null})"), "null ok");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(state_->active.get(), lib::ActiveChannel{});
  EXPECT_EQ(state_->settings.get().last_channels, (std::map<std::string, std::string>{{"s1", "c-general"}}));
  // A different channel changes last_channels, so app.json is written again.
  EXPECT_EQ(said("set_active", R"({"space":"s1","channel":"c-other"})"), "null ok");
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
