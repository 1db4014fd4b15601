// The attachment limit, with real 512 MiB buffers.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/client/messaging/send.h"
#include "core/client/testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;

// Each run gets its own temp folder, with VOKRA_DATA pointed inside it. The client joins as admin
// and the channel has a key, so attachment size is the only thing left that can fail.
TEST(SendLimitTest, OneByteOverTheLimitIsRefusedTheLimitItselfIsSent) {
  char tmpl[] = "/tmp/vokra-limit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  ::setenv("VOKRA_DATA", (root / "data").c_str(), 1);
  {
    auto c = client::open({root / "a", "host", "linux", "Vokra test"});
    ASSERT_TRUE(c) << c.error().display();
    FakeAnchor anchor;
    model::Directory dir;
    dir.space = "s1";
    dir.version = 1;
    dir.persons = {person("p-ana", "Ana", model::Role::admin)};
    dir.devices = {device((*c)->device_key(), base::hex_encode((*c)->keys().box_public), "p-ana")};
    ASSERT_TRUE(join(**c, anchor.space_info("s1", "Acme"), "p-ana", anchor.sign(dir)));
    ASSERT_TRUE(put_key(**c, "c-general", 0, random_key()));
    client::SendRequest r;
    r.channel = "c-general";
    // One byte over kMaxAttachment. The size check comes before sealing, so outblobs must stay
    // empty.
    r.files.push_back({"big.bin", base::Bytes(client::kMaxAttachment + 1, 0)});
    auto over = client::send_message(**c, r);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "file_too_big");
    EXPECT_TRUE(fs::is_empty(root / "a/outblobs"));
    // Dropping one byte makes the attachment exactly the limit, which must be accepted.
    r.files[0].content.pop_back();
    auto at = client::send_message(**c, r);
    EXPECT_TRUE(at) << at.error().display();
  }
  // Runs after the client's scope has closed.
  fs::remove_all(root);
}

}  // namespace
