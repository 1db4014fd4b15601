#include "core/client/client.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class ClientOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VOKRA_DATA", (root_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  client::OpenParams params() const {
    return {root_ / "data" / "spaces" / "0123456789abcdef", "host", "linux", "Vokra 0.5.3"};
  }

  fs::path root_;
};

TEST_F(ClientOpenTest, CreatesTheSpaceFolderKeysAndStore) {
  auto c = client::open(params());
  ASSERT_TRUE(c) << c.error().display();
  const fs::path folder = params().folder;
  for (const char* name : {"identity.key", "box.key", "vokra.db", "outblobs", "files"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((folder / "identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientOpenTest, ReopeningKeepsTheDeviceKeys) {
  auto first = client::open(params());
  ASSERT_TRUE(first) << first.error().display();
  const auto signing = (*first)->keys().network.public_key;
  const auto box = (*first)->keys().box_public;
  first->reset();
  auto again = client::open(params());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)->keys().network.public_key, signing);
  EXPECT_EQ((*again)->keys().box_public, box);
}

TEST_F(ClientOpenTest, AnUnreadableKeyFileFailsTheOpenAndStaysAsItWas) {
  fs::create_directories(params().folder);
  {
    std::FILE* f = std::fopen((params().folder / "identity.key").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("garbage", f);
    std::fclose(f);
  }
  auto c = client::open(params());
  ASSERT_FALSE(c);
  EXPECT_EQ(fs::file_size(params().folder / "identity.key"), 7u);
  EXPECT_FALSE(fs::exists(params().folder / "vokra.db"));
}

}  // namespace
