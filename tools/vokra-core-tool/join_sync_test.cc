// A new device joins with `vokra-core-tool join --link` while an admin device is live, then
// `vokra-core-tool sync` brings it the channel's messages once the admin has shared the key.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "base/clock.h"
#include "base/ids.h"
#include "core/client/events/append.h"
#include "core/client/messaging/send.h"
#include "core/client/session/testing/anchor_harness.h"
#include "core/client/testing/fixtures.h"
#include "core/model/channel.h"

namespace {

using namespace client::testing;
namespace fs = std::filesystem;

// An admin is enrolled and online against a live anchor, writes a channel with five messages, then
// a new device joins through the tool and must end up with those five rows in its store.
TEST(ToolJoin, JoinedDeviceSyncsTheChannelOnceTheAdminSharesItsKey) {
  const fs::path root = temp_folder("tool-join");
  const fs::path data = root / "data";
  ::setenv("VOKRA_DATA", (root / "admin").c_str(), 1);
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  Runtime rt;
  auto a = enroll(anchor, root / "admin" / "a", "Ana", "admin");
  ASSERT_TRUE(a.client);
  start_session(rt, a.client);
  // The channel is made only after the admin reports online, waiting up to 15 seconds.
  ASSERT_TRUE(eventually(
      [&] { return client::connection_state(*a.client) == client::ConnectionState::online; }, 15s));

  model::ChannelState ch;
  ch.id = base::new_id();
  ch.name = "general";
  ch.created_by = a.person;
  ch.created = base::now_ms();
  auto body = json::Value::from_str(ch.serialize());
  ASSERT_TRUE(body);
  // The channel key is stored before its create event and the messages that need it.
  ASSERT_TRUE(put_key(*a.client, ch.id, 0, random_key()));
  ASSERT_TRUE(client::append_event(*a.client, ch.id, model::EventKind::channel_create, *body,
                                   std::nullopt));
  for (int i = 0; i < 5; ++i) {
    client::SendRequest req;
    req.channel = ch.id;
    req.text = "hola " + std::to_string(i);
    auto sent = client::send_message(*a.client, req);
    ASSERT_TRUE(sent) << sent.error().display();
  }
  a.client->push_wake.notify();
  // At least: A's first catch-up may also create the default channel and share its key.
  ASSERT_TRUE(eventually([&] { return anchor.command({{"cmd", "state"}})["counts"]["events"] >= 6; },
                         15s));

  const std::string link = anchor.command({{"cmd", "invite"}, {"role", "member"}})["link"];
  // The name is passed with surrounding spaces; this test checks only the exit code and the space
  // it joined.
  auto joined = run_tool(data, "join --link '" + link + "' --name '  Eva  '");
  ASSERT_EQ(joined.code, 0) << joined.err;
  auto out = Json::parse(joined.out);
  EXPECT_EQ(out["space"], anchor.space());

  auto first = run_tool(data, "sync --timeout 20");
  ASSERT_EQ(first.code, 0) << first.err;
  // rfind from position 0 returning 0 means the output starts with "<space> online cursor=".
  EXPECT_EQ(first.out.rfind(anchor.space() + " online cursor=", 0), 0u) << first.out;
  std::string count;
  const auto listed = run_tool(data, "spaces-list").out;
  // The second tab-separated field of spaces-list is the folder under data holding vokra.db:
  // "S\tF\t..." gives F.
  const auto tab1 = listed.find('\t'), tab2 = listed.find('\t', tab1 + 1);
  const fs::path store = data / listed.substr(tab1 + 1, tab2 - tab1 - 1) / "vokra.db";
  // Each try runs sync again, since the admin's key share may arrive after the first sync; up to
  // 10 seconds.
  EXPECT_TRUE(eventually(
      [&] {
        (void)run_tool(data, "sync --timeout 20");
        count = sqlite(store, "SELECT count(*) FROM messages");
        return count == "5";
      },
      10s))
      << count;
  stop_client(rt, *a.client);
  // Errors from removing the temporary tree are put in ec and ignored.
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
