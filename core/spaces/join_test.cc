// Joining against build/bin/test-anchor in one process: a store that refuses the membership
// records halfway through keeps none of them, and joins started together run one at a time.
#include "core/spaces/join.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/client/publications/publications.h"
#include "core/client/session/quic_slots.h"
#include "core/client/session/testing/anchor_harness.h"

namespace {

using namespace client::testing;
namespace asio = boost::asio;

void exec(client::Client& c, const std::string& sql) {
  std::lock_guard lock(c.store_mutex());
  auto r = c.db().exec(sql);
  ASSERT_TRUE(r) << r.error().display();
}

struct JoinTest : ::testing::Test {
  AnchorProcess anchor{{"--bind", "127.0.0.1"}};
  std::filesystem::path data = temp_folder("join-");
  std::shared_ptr<spaces::SpaceRegistry> reg;
  Runtime rt;

  void SetUp() override {
    ASSERT_TRUE(anchor.ok());
    auto r = spaces::load(data, "test", "linux", "Vokra 0.5.3");
    ASSERT_TRUE(r) << r.error().display();
    reg = *r;
  }
  void TearDown() override {
    for (auto c : {spaces::pending(*reg), spaces::get(*reg, anchor.space())}) {
      if (c) stop_client(rt, *c);
    }
    std::filesystem::remove_all(data);
  }

  std::future<base::Result<spaces::Joined>> start_join() {
    const std::string code = anchor.command({{"cmd", "invite"}, {"role", "member"}})["code"];
    auto addr = client::parse_socket_addr(anchor.addr());
    return asio::co_spawn(rt.io, spaces::join(*reg, {*addr}, code, "Eva", std::nullopt),
                          asio::use_future);
  }
};

TEST_F(JoinTest, RefusedWriteLeavesNoMembershipAndTheNextJoinUsesTheSameFolder) {
  auto pending = spaces::pending_or_create(*reg);
  ASSERT_TRUE(pending);
  const auto dir = spaces::pending_dir(*reg);
  const auto db = data / *dir / "vokra.db";
  exec(**pending, "CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.k='anchor_addrs' "
                 "BEGIN SELECT RAISE(ABORT,'x'); END");
  auto failed = start_join().get();
  EXPECT_FALSE(failed);
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM meta WHERE k IN "
                       "('space','person','directory','anchor_addrs');"),
            "0");
  EXPECT_EQ(spaces::count(*reg), 0u);

  exec(**pending, "DROP TRIGGER refuse");
  // The anchor now greets this device as known: a member already, whatever the store says.
  auto greeted = start_join().get();
  ASSERT_FALSE(greeted);
  EXPECT_EQ(greeted.error().message(), "already_member");
  // The anchor took this device in before the store refused; it is asked to pair once more.
  anchor.command({{"cmd", "fault"}, {"name", "need-pair-known"}});
  auto joined = start_join().get();
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(joined->space, anchor.space());
  auto listed = spaces::entries(*reg);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].dir, *dir);
  EXPECT_FALSE(spaces::pending(*reg));
}

TEST_F(JoinTest, NoCandidateIsUnreachable) {
  auto r = asio::co_spawn(rt.io, spaces::join(*reg, {}, "12345678", "Eva", std::nullopt),
                          asio::use_future)
               .get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unreachable");
  EXPECT_TRUE(anchor.events("conn").empty());
}

TEST_F(JoinTest, JoinsStartedTogetherRunInTurn) {
  auto first = start_join();
  auto second = start_join();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().display();
  // The second pairs once the first has been listed, so it finds the space open already.
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "already_member");
  ASSERT_FALSE(anchor.wait_for([](const Json& l) { return l.value("reason", "") == "member"; },
                               5s).is_null());
  const auto closes = anchor.events("close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0]["reason"], "ok");
  EXPECT_EQ(closes[1]["reason"], "member");
  // Every message of the first connection comes before the second connection starts.
  const auto lines = anchor.lines();
  std::size_t first_close = 0, second_conn = 0;
  int conns = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].value("ev", "") == "close" && !first_close) first_close = i;
    if (lines[i].value("ev", "") == "conn" && ++conns == 2) second_conn = i;
  }
  EXPECT_LT(first_close, second_conn);
}

}  // namespace
