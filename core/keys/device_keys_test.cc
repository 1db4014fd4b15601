/*
 * Runs load_or_create_device_keys in a temporary folder named after the process id. Each test gets
 * a fresh folder and a freshly registered user protector, because key files are read and written
 * through the protector.
 */
#include "core/keys/device_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/crypto/key_file.h"
#include "base/crypto/user_protector.h"

namespace {

namespace stdfs = std::filesystem;

class DeviceKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("vokra-keys-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "space");
    // The protector is registered in each SetUp, before any key file is touched.
    crypto::set_key_protector(crypto::make_user_protector(root_ / "data", "test-machine", 4242));
  }
  void TearDown() override { stdfs::remove_all(root_); }
  stdfs::path root_;
};

TEST_F(DeviceKeysTest, CreatedOnceThenLoadedAndConsistent) {
  auto a = crypto::load_or_create_device_keys(root_ / "space");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->signing.public_key(), a->network.public_key);
  EXPECT_EQ(a->box_public, crypto::x25519_public(a->box_secret.span32()));
  auto b = crypto::load_or_create_device_keys(root_ / "space");
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(a->signing.public_key(), b->signing.public_key());
  EXPECT_EQ(a->box_public, b->box_public);

  // Removing identity.key alone gives a new signing key, while box.key is kept, so box_public does
  // not change.
  stdfs::remove(root_ / "space" / "identity.key");
  auto c = crypto::load_or_create_device_keys(root_ / "space");
  ASSERT_TRUE(c);
  EXPECT_NE(c->signing.public_key(), a->signing.public_key());
  EXPECT_EQ(c->box_public, a->box_public);
}

TEST_F(DeviceKeysTest, MissingFolderIsAnIoError) {
  // This folder is never created, so storing the first key fails with the io kind.
  auto keys = crypto::load_or_create_device_keys(root_ / "absent");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().kind(), base::ErrorKind::io);
}

}  // namespace
