// Links for own devices on a real store: the test plays the session reader, taking the
// `invite` off the session's queue and answering through the client's invite-reply slot.
#include "core/client/actions/device_links.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/record.h"
#include "core/client/client.h"
#include "core/client/meta.h"
#include "core/client/session_queue.h"
#include "core/client/testing/fixtures.h"
#include "core/store/rows.h"
#include "core/wire/client_msg.h"
#include "core/wire/server_msg.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace client::testing;
using Link = base::Result<invite_link::InviteLink>;

// A connection whose close does nothing, enough to make a live session without a network.
struct NoConnection final : client::Connection {
  void close(std::uint64_t, std::string_view) override {}
};

class DeviceLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh temporary folder for each test, removed in TearDown.
    char tmpl[] = "/tmp/vokra-links-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto c = client::open({root_ / "a", "host", "linux", "Vokra test"});
    ASSERT_TRUE(c) << c.error().display();
    c_ = *c;
    dir_.space = "s1";
    dir_.version = 1;
    // The name is 70 'a's padded with spaces, so the link must show both the trim and the cut to
    // 64.
    dir_.persons = {person("p-ana", "  " + std::string(70, 'a') + "  ", model::Role::admin)};
    // Registers this client's device under p-ana in the signed directory.
    dir_.devices = {device(c_->device_key(), base::hex_encode(c_->keys().box_public), "p-ana")};
    ASSERT_TRUE(join(*c_, anchor_.space_info("s1", "Acme"), "p-ana", anchor_.sign(dir_)));
    std::lock_guard lock(c_->store_mutex());
    // The stored anchor address is the one the first test expects at the front of the link's
    // address list.
    ASSERT_TRUE(store::meta_put(c_->db(), client::kMetaAnchorAddrs, R"(["127.0.0.1:47810"])"));
  }
  void TearDown() override {
    c_.reset();
    fs::remove_all(root_);
  }
  // Until this runs there is no session, so requests fail before sending; afterwards the test
  // reads the queue through sender_.
  void go_online() {
    sender_ = client::new_session_sender();
    c_->session.exchange(client::LiveSession{std::make_shared<NoConnection>(), sender_});
  }
  void set_role(model::Role r) {
    dir_.persons[0].role = r;
    dir_.version++;
    ASSERT_TRUE(set_directory(*c_, anchor_.sign(dir_)));
  }

  // Starts `n` requests one after the other, then lets `answer` play the anchor for each
  // invite it finds on the queue (nullptr: the anchor stays silent).
  std::vector<Link> request(int n, std::function<base::Result<std::string>(int)> answer,
                            std::chrono::milliseconds wait = client::kInviteReplyWait) {
    asio::io_context io;
    // Prefilled with "not run", so a request that never completes shows up as that error.
    std::vector<Link> out(n, base::fail(base::Error("not run")));
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(io, client::device_links(c_, 90, wait),
                     [&out, i](std::exception_ptr e, Link r) {
                       if (e) std::rethrow_exception(e);
                       out[i] = std::move(r);
                     });
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The 50 ms pause lets every request queue its invite and reach its wait, so the last
          // request started holds the reply slot.
          asio::steady_timer t(io, std::chrono::milliseconds(50));
          co_await t.async_wait(asio::use_awaitable);
          // Stops at the first empty read, which happens when requests failed before sending.
          for (int i = 0; sender_ && i < n; ++i) {
            auto msg = sender_->try_receive();
            if (!msg) break;
            invites_.push_back(std::get<wire::ClientMsg::Invite>(msg->op));
            if (!answer) continue;
            // exchange empties the slot, so each waiter is answered at most once. An older waiter
            // already ended when a newer one took the slot.
            auto slot = c_->invite_code_reply.exchange(std::nullopt);
            if (slot) (*slot)(answer(i));
          }
        },
        asio::detached);
    io.run();
    return out;
  }
  static base::Result<std::string> code(int i) {
    // Code "1234567" plus the queue read index. In the two-request test the first answer goes to
    // the request holding the slot, hence "12345670".
    return json::serialize(wire::ServerMsg::InviteCode{"1234567" + std::to_string(i), 1700000000000});
  }

  fs::path root_;
  std::shared_ptr<client::Client> c_;
  client::SessionSender sender_;
  FakeAnchor anchor_;
  model::Directory dir_;
  std::vector<wire::ClientMsg::Invite> invites_;
};

TEST_F(DeviceLinksTest, AdminGetsALinkForTheOwnPerson) {
  go_online();
  auto r = request(1, code);
  ASSERT_TRUE(r[0]) << r[0].error().display();
  EXPECT_EQ(r[0]->c, "12345670");
  EXPECT_EQ(r[0]->e, 1700000000000);
  EXPECT_EQ(r[0]->p, std::string(64, 'a'));
  EXPECT_EQ(r[0]->k, anchor_.space_info("s1", "Acme").anchor_key);
  EXPECT_EQ(r[0]->a.front(), "127.0.0.1:47810");
  ASSERT_EQ(invites_.size(), 1u);
  // Role member, the own person id and the 90 minutes passed by request; the first field stays
  // empty.
  EXPECT_EQ(invites_[0], (wire::ClientMsg::Invite{"", model::Role::member, "p-ana", 90}));
}

TEST_F(DeviceLinksTest, RefusalsAndAnswers) {
  auto error_of = [](const Link& r) { return r ? std::string("<link>") : r.error().display(); };

  // Without a session the request fails before sending, so nothing reaches the queue.
  EXPECT_EQ(error_of(request(1, code)[0]), "offline");  // no session: at once
  EXPECT_TRUE(invites_.empty());

  go_online();
  set_role(model::Role::member);
  EXPECT_EQ(error_of(request(1, code)[0]), "anchor_old_persons");
  // Once the anchor advertises "persons", a member gets a link too.
  c_->caps.exchange({"persons"});
  EXPECT_EQ(error_of(request(1, code)[0]), "<link>");

  EXPECT_EQ(error_of(request(1, [](int) -> base::Result<std::string> {
              return base::fail(base::Error("invitaciones cerradas"));
            })[0]),
            "invitaciones cerradas");
  // A silent anchor and a 200 ms wait give "timeout".
  EXPECT_EQ(error_of(request(1, nullptr, std::chrono::milliseconds(200))[0]), "timeout");

  // A second request takes the slot over: the first ends "offline", the second gets the code.
  auto two = request(2, code);
  EXPECT_EQ(error_of(two[0]), "offline");
  ASSERT_TRUE(two[1]);
  EXPECT_EQ(two[1]->c, "12345670");

  sender_->close();
  // A closed queue makes the send fail, which reports "offline".
  EXPECT_EQ(error_of(request(1, code)[0]), "offline");

  {
    std::lock_guard lock(c_->store_mutex());
    ASSERT_TRUE(c_->db().exec("DELETE FROM meta WHERE k='person'"));
  }
  // With the stored person gone the identity check fails first, so "not_joined" wins even though
  // the queue is closed.
  EXPECT_EQ(error_of(request(1, code)[0]), "not_joined");
}

}  // namespace
