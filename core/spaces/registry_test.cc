/*
 * Exercises the spaces registry against a real data folder, made fresh under a temporary directory
 * for each test: loading, the shared pending space, adopting it under an id, leaving, reading
 * SpaceInfo anchors, and failures on load and save. The fixture loads with fixed device labels,
 * reads spaces.json back as text, adopts a new pending space, and lists the folder names under
 * spaces/. Several tests drop every handle in an inner scope before loading again, because while a
 * client is still held its folder is only deleted by a later load.
 */
#include "core/spaces/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the array must be writable; afterwards it
    // holds the created folder's path.
    char tmpl[] = "/tmp/vokra-spaces-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
    // Opening a space creates its device keys under the user's key protector, whose master key
    // lives in the data folder: keep it inside the test's folder.
    ::setenv("VOKRA_DATA", data_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns null after recording a failed load, so each test's ASSERT_TRUE(reg) stops it there.
  std::shared_ptr<spaces::SpaceRegistry> load() {
    auto reg = spaces::load(data_, "host", "linux", "Vokra 0.5.3");
    EXPECT_TRUE(reg) << reg.error().display();
    return reg ? *reg : nullptr;
  }
  std::string file() {
    std::ifstream in(data_ / "spaces.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Adopts a new pending space as `id`; returns its folder.
  std::string adopt(spaces::SpaceRegistry& reg, const std::string& id) {
    auto c = spaces::pending_or_create(reg);
    EXPECT_TRUE(c) << c.error().display();
    std::string dir = spaces::pending_dir(reg).value_or("");
    auto e = spaces::adopt_pending(reg, id);
    EXPECT_TRUE(e) << e.error().display();
    return dir;
  }
  std::set<std::string> space_folders() {
    std::set<std::string> out;
    if (!fs::exists(data_ / "spaces")) return out;
    for (const auto& e : fs::directory_iterator(data_ / "spaces")) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  fs::path root_;
  fs::path data_;
};

// The indented form of a file with no spaces. The first load of an empty data folder writes
// exactly this, since spaces.json is missing.
constexpr const char* kEmptyFile = "{\n  \"v\": 1,\n  \"spaces\": []\n}";

TEST_F(RegistryTest, ConcurrentCallersShareOnePendingSpace) {
  auto reg = load();
  ASSERT_TRUE(reg);
  std::vector<spaces::ClientHandle> got(8);
  std::vector<std::thread> threads;
  // Eight threads race for the pending slot; each writes only its own element of got, so the
  // vector needs no lock.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto c = spaces::pending_or_create(*reg);
      if (c) got[i] = *c;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, got[0]);
  }
  EXPECT_EQ(spaces::pending(*reg), got[0]);
  EXPECT_EQ(space_folders().size(), 1u);
  EXPECT_TRUE(fs::is_directory(got[0]->folder() / "outblobs"));
  EXPECT_TRUE(fs::is_directory(got[0]->folder() / "files"));
  // Only the owner bits may be set: masking with perms::all drops the set-id and sticky bits
  // before the comparison.
  EXPECT_EQ((fs::status(got[0]->folder()).permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST_F(RegistryTest, AdoptNeedsAPendingSpaceAndANewId) {
  auto reg = load();
  ASSERT_TRUE(reg);
  // Adopting before any pending space exists fails with the no-pending code.
  auto empty = spaces::adopt_pending(*reg, "S1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "alta");

  const std::string dir = adopt(*reg, "S1");
  EXPECT_EQ(spaces::count(*reg), 1u);
  ASSERT_TRUE(spaces::pending_or_create(*reg));
  const auto slot = spaces::pending(*reg);
  // A second pending space adopted under an id that is already listed is refused, and the slot
  // keeps the same client.
  auto twice = spaces::adopt_pending(*reg, "S1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "already_member");
  EXPECT_EQ(spaces::pending(*reg), slot);  // untouched
  EXPECT_EQ(spaces::count(*reg), 1u);
  ASSERT_NE(spaces::get(*reg, "S1"), nullptr);
  EXPECT_EQ(spaces::get(*reg, "S1")->folder(), data_ / dir);
  EXPECT_EQ(spaces::get(*reg, "S2"), nullptr);
}

TEST_F(RegistryTest, LeaveKeepsAFolderStillInUseUntilTheNextLoad) {
  std::string dir;
  {
    auto reg = load();
    ASSERT_TRUE(reg);
    dir = adopt(*reg, "S1");
    // This extra handle keeps the client alive past leave, so the folder keeps its "left" marker
    // and its store until the reload after this scope.
    auto held = spaces::get(*reg, "S1");
    ASSERT_TRUE(spaces::leave(*reg, "S1"));
    EXPECT_TRUE(held->left());
    EXPECT_EQ(held->state(), client::kStateLeft);
    EXPECT_TRUE(fs::exists(data_ / dir / "left"));
    EXPECT_TRUE(fs::exists(data_ / dir / "vokra.db"));
    EXPECT_EQ(file(), kEmptyFile);
    EXPECT_TRUE(spaces::is_empty(*reg));
  }
  auto reg = load();
  ASSERT_TRUE(reg);
  EXPECT_FALSE(fs::exists(data_ / dir));
}

TEST_F(RegistryTest, ALoadWithoutCleaningKeepsUnfinishedAndLeftFolders) {
  std::string pending_dir;
  std::string left_dir;
  {
    auto reg = load();
    ASSERT_TRUE(reg);
    left_dir = adopt(*reg, "S1");
    auto held = spaces::get(*reg, "S1");
    ASSERT_TRUE(spaces::leave(*reg, "S1"));
    ASSERT_TRUE(spaces::pending_or_create(*reg));
    pending_dir = spaces::pending_dir(*reg).value_or("");
  }
  auto kept = spaces::load(data_, "host", "linux", "Vokra 0.5.3", {.clean = false});
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_TRUE(fs::exists(data_ / pending_dir / "vokra.db"));
  EXPECT_TRUE(fs::exists(data_ / left_dir));
  // Drops the registry that was loaded without cleaning, releasing its clients, before a cleaning
  // load removes both folders.
  kept->reset();
  ASSERT_TRUE(load());
  EXPECT_FALSE(fs::exists(data_ / pending_dir));
  EXPECT_FALSE(fs::exists(data_ / left_dir));
}

TEST_F(RegistryTest, LeaveWithoutOtherHandlesDeletesAtOnce) {
  auto reg = load();
  ASSERT_TRUE(reg);
  const std::string a = adopt(*reg, "A");
  const std::string b = adopt(*reg, "B");
  // adopt returns only the folder, so nothing else holds A's client and leave deletes the folder
  // at once.
  ASSERT_TRUE(spaces::leave(*reg, "A"));
  EXPECT_FALSE(fs::exists(data_ / a));
  EXPECT_TRUE(fs::exists(data_ / b));
  auto again = spaces::leave(*reg, "A");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no_space");
  const auto listed = spaces::entries(*reg);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "B");
}

TEST_F(RegistryTest, InfosGiveTheAnchorKeysOfReadableSpaceInfos) {
  auto reg = load();
  ASSERT_TRUE(reg);
  adopt(*reg, "S1");
  adopt(*reg, "S2");
  auto c = spaces::get(*reg, "S2");
  {
    // Writes straight into S2's store under its store lock; S1 gets no meta row, so infos reports
    // only S2's anchor key.
    std::lock_guard lock(c->store_mutex());
    ASSERT_TRUE(c->db().exec(
        "INSERT INTO meta VALUES('space', '{\"id\":\"S2\",\"name\":\"n\",\"space_key\":\"k\","
        "\"anchor_key\":\"AB12\",\"created\":1}')"));
  }
  EXPECT_EQ(spaces::infos(*reg), std::vector<std::string>{"AB12"});
  ASSERT_TRUE(client::space_info(*c));
  EXPECT_EQ(client::space_info(*c)->id, "S2");
  EXPECT_FALSE(client::space_info(*spaces::get(*reg, "S1")));
}

TEST_F(RegistryTest, AListedSpaceThatCannotBeOpenedFailsTheLoad) {
  const std::string dir = "spaces/00000000000000aa";
  fs::create_directories(data_ / "spaces");
  // A regular file stands where S1's folder should be, so opening S1 fails; the error names S1,
  // and the file is left in place.
  std::ofstream(data_ / dir) << "not a folder";
  std::ofstream(data_ / "spaces.json")
      << R"({"v":1,"spaces":[{"id":"OK","dir":"core"},{"id":"S1","dir":")" << dir << R"("}]})";
  auto reg = spaces::load(data_, "host", "linux", "Vokra 0.5.3");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(), "empresa S1");
  ASSERT_NE(reg.error().cause(), nullptr);
  EXPECT_EQ(reg.error().cause()->kind(), base::ErrorKind::io);
  EXPECT_TRUE(fs::is_regular_file(data_ / dir));
}

TEST_F(RegistryTest, SaveFailureIsReported) {
  auto reg = load();
  ASSERT_TRUE(reg);
  // The temporary file cannot be created where a folder of that name stands.
  fs::create_directory(data_ / "spaces.json.tmp");
  ASSERT_TRUE(spaces::pending_or_create(*reg));
  auto e = spaces::adopt_pending(*reg, "S1");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), base::ErrorKind::io);
  EXPECT_EQ(spaces::count(*reg), 1u);  // stays listed in memory
  // spaces.json still holds what the first load wrote, because the failed save never reached the
  // rename.
  EXPECT_EQ(file(), kEmptyFile);
}

}  // namespace
