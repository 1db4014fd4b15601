/*
 * Checks the settings record: the default record against a golden file, the indented form, a table
 * of inputs read or rejected, objects and arrays as values, load and save on disk in a fresh
 * temporary folder, and the start-up adjustment. Each disk test works in its own folder, made in
 * SetUp and removed in TearDown.
 */
#include "app/commands/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace commands {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened gives an empty string.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line reads it.
void put(const stdfs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class TempDir : public ::testing::Test {
 protected:
  // mkdtemp fills in the Xs and creates a folder that only the owner can enter; a failed ASSERT in
  // SetUp ends the test before it runs.
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

// Compared byte for byte, so any change to member order, defaults or indentation changes the
// golden file too.
TEST(SettingsFile, DefaultRecordIsTheGoldenFile) {
  EXPECT_EQ(AppSettings{}.serialize_indented(),
            slurp(stdfs::path(VOKRA_APP_COMMANDS_TESTDATA) / "app.default.json"));
}

// s2 is inserted before s1, yet s1 is written first: maps come out sorted. Nested levels are
// indented by four and six spaces, and an empty list is written as [].
TEST(SettingsFile, NestedMembersAreIndentedAndMapsSorted) {
  AppSettings s;
  s.last_channels = {{"s2", "c2"}, {"s1", "c1"}};
  s.channel_order = {{"s1", {"a", "b"}}, {"s0", {}}};
  s.welcome_done = false;
  const std::string text = s.serialize_indented();
  EXPECT_NE(text.find("  \"last_channels\": {\n    \"s1\": \"c1\",\n    \"s2\": \"c2\"\n  },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"channel_order\": {\n    \"s0\": [],\n    \"s1\": [\n      \"a\",\n"
                      "      \"b\"\n    ]\n  },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"welcome_done\": false"), std::string::npos);
  // The indented text reads back to an equal record, welcome_done false included.
  EXPECT_EQ(read_settings_file(text).value(), s);
}

struct ReadCase {
  const char* input;
  bool ok;
  const char* member;  // a compact member the result holds, or a text the error holds
};

class SettingsRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsRead, AcceptsTheRecordOrRejectsTheWholeInput) {
  const auto& c = GetParam();
  auto s = read_settings_file(c.input);
  ASSERT_EQ(s.has_value(), c.ok) << (s ? s->serialize() : s.error().display());
  if (c.ok) {
    EXPECT_NE(s->serialize().find(c.member), std::string::npos) << s->serialize();
  } else {
    EXPECT_NE(s.error().display().find(c.member), std::string::npos) << s.error().display();
  }
}

// Duplicate keys inside a map keep the last value, while a member given twice rejects the whole
// input. A byte-order mark, a trailing comment and an array one longer than the eighteen members
// are all rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRead,
    ::testing::Values(
        ReadCase{R"({"theme":"dark"})", true, R"("language":"","theme":"dark","autostart":true)"},
        ReadCase{R"(["fr","dark"])", true, R"("language":"fr","theme":"dark","autostart":true)"},
        ReadCase{" \r\n\t{\"zz\":[1,{\"y\":null}]} \n", true, R"("theme":"system")"},
        ReadCase{R"({"welcome_done":null})", true, R"("welcome_done":null)"},
        ReadCase{R"({"welcome_done":false})", true, R"("welcome_done":false)"},
        ReadCase{R"({"last_channels":{"s":"a","s":"b"}})", true, R"("last_channels":{"s":"b"})"},
        ReadCase{R"({"dm_order":{"s":["x","x"]}})", true, R"("dm_order":{"s":["x","x"]})"},
        ReadCase{"", false, "EOF"},
        ReadCase{"\xEF\xBB\xBF{}", false, "expected value"},
        ReadCase{"{} //x", false, "trailing characters"},
        ReadCase{R"({"autostart":1})", false, "expected a boolean"},
        ReadCase{R"({"language":null})", false, "expected a string"},
        ReadCase{R"({"theme":"a","theme":"b"})", false, "duplicate field `theme`"},
        ReadCase{R"({"last_channels":{"s":1}})", false, "expected a string"},
        ReadCase{R"({"channel_order":{"s":"a"}})", false, "expected a sequence"},
        ReadCase{R"({"zz":[1,})", false, "line 1"},
        ReadCase{R"(["","system",true,true,true,false,true,false,"","",{},[],false,"",{},{},null,[],1])",
                 false, "trailing"},
        ReadCase{R"("x")", false, "expected struct AppSettings"}));

TEST(SettingsValue, ReadsObjectsAndArraysByTheSameRules) {
  auto obj = json::Value::from_slice(base::as_bytes(std::string_view(R"({"notify_all":true})")));
  EXPECT_TRUE(settings_from_value(*obj).value().notify_all);
  auto arr = json::Value::from_slice(base::as_bytes(std::string_view(R"(["de"])")));
  EXPECT_EQ(settings_from_value(*arr).value().language, "de");
  auto bad = json::Value::from_slice(base::as_bytes(std::string_view(R"({"notifications":"yes"})")));
  EXPECT_FALSE(settings_from_value(*bad));
  auto str = json::Value::from_slice(base::as_bytes(std::string_view(R"("x")")));
  EXPECT_NE(settings_from_value(*str).error().display().find("struct AppSettings"),
            std::string::npos);
  // Nineteen values, one more than the members, is rejected by the same rule as the file.
  json::Value::Array nineteen(19, json::Value(""));
  EXPECT_FALSE(settings_from_value(json::Value(nineteen)));
}

using SettingsDisk = TempDir;

// A file that does not read and a folder named app.json both give the defaults, and load leaves
// the bad file as it was.
TEST_F(SettingsDisk, LoadGivesDefaultsForMissingOrBadFilesAndLeavesThemAlone) {
  EXPECT_EQ(load_settings(dir_), AppSettings{});
  put(dir_ / "app.json", R"({"autostart":false,"theme":1})");
  EXPECT_EQ(load_settings(dir_), AppSettings{});
  EXPECT_EQ(slurp(dir_ / "app.json"), R"({"autostart":false,"theme":1})");
  stdfs::remove(dir_ / "app.json");
  stdfs::create_directory(dir_ / "app.json");
  EXPECT_EQ(load_settings(dir_), AppSettings{});
}

// An unknown key is dropped by the save; no temporary file is left, and no .bad file appears
// because the old file read.
TEST_F(SettingsDisk, SaveWritesAPrivateFileThatLoadsBack) {
  put(dir_ / "app.json", R"({"theme":"dark","extra":true})");
  AppSettings s = load_settings(dir_);
  EXPECT_EQ(s.theme, "dark");
  s.last_channels["s"] = "c";
  ASSERT_TRUE(save_settings(dir_, s));
  EXPECT_EQ(load_settings(dir_), s);
  EXPECT_EQ(slurp(dir_ / "app.json").find("extra"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(dir_ / "app.json.tmp"));
  EXPECT_FALSE(stdfs::exists(dir_ / "app.json.bad"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "app.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The null language makes the user's file unreadable, so the first save keeps it as app.json.bad.
TEST_F(SettingsDisk, SaveKeepsAFileThatDidNotReadAsBad) {
  const std::string user_file = R"({"autostart":false,"language":null})";
  put(dir_ / "app.json", user_file);
  AppSettings s = load_settings(dir_);
  s.theme = "light";
  ASSERT_TRUE(save_settings(dir_, s));
  EXPECT_EQ(slurp(dir_ / "app.json.bad"), user_file);
  EXPECT_EQ(load_settings(dir_).theme, "light");
  // A later save replaces a good file and leaves the kept one as it was.
  s.theme = "dark";
  ASSERT_TRUE(save_settings(dir_, s));
  EXPECT_EQ(slurp(dir_ / "app.json.bad"), user_file);
}

// The folder does not exist, so the save fails at the temporary file, and the error names it.
TEST_F(SettingsDisk, SaveFailureNamesTheStep) {
  auto r = save_settings(dir_ / "missing", AppSettings{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("app.json.tmp"), std::string::npos);
}

// One row: the record before, the expected return of the adjustment, and a compact fragment the
// record must hold afterwards.
struct AdjustCase {
  const char* before;
  bool changed;
  const char* after;  // compact members expected in the adjusted record
};

class SettingsAdjust : public ::testing::TestWithParam<AdjustCase> {};

TEST_P(SettingsAdjust, MovesOlderMembersIntoTheFirstSpace) {
  const auto& c = GetParam();
  AppSettings s = read_settings_file(c.before).value();
  EXPECT_EQ(adjust_settings_at_start(s, "S"), c.changed);
  EXPECT_NE(s.serialize().find(c.after), std::string::npos) << s.serialize();
}

// Each before-record appears twice, so one fragment checks the moved members and the other checks
// welcome_done.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsAdjust,
    ::testing::Values(
        AdjustCase{R"({"last_channel":"C","ai_notice_seen":true})", true,
                   R"("ai_notice_seen":true,"last_channel":"","last_space":"S",)"
                   R"("last_channels":{"S":"C"},"ai_notice_spaces":["S"])"},
        AdjustCase{R"({"last_channel":"C","ai_notice_seen":true})", true, R"("welcome_done":true)"},
        AdjustCase{R"({"welcome_done":false,"last_space":"X"})", false,
                   R"("last_space":"X","last_channels":{})"},
        AdjustCase{R"({"welcome_done":false,"last_space":"X"})", false, R"("welcome_done":false)"},
        // Per-space members already set win over the older ones, which stay as they are.
        AdjustCase{R"({"welcome_done":true,"last_space":"X","last_channel":"C",)"
                   R"("last_channels":{"X":"D"},"ai_notice_seen":true,"ai_notice_spaces":["X"]})",
                   false, R"("last_channel":"C","last_space":"X","last_channels":{"X":"D"})"}));

}  // namespace
}  // namespace commands
