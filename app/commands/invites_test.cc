// invites and the anchor request beneath it, on a fixture space whose live session is a queue
// the test reads as the anchor would, and change_settings on a folder it cannot write.
#include "app/commands/invites.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "app/lib/testing_app.h"
#include "core/client/session_queue.h"

namespace {

using namespace std::chrono_literals;

class InvitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = apptest::new_state(dir_.path());
    space_ = apptest::join(*state_, "s1", "Acme", {});
    ASSERT_TRUE(space_.client);
    c().caps.exchange({"invites"});
    sender_ = client::new_session_sender();
    c().session.exchange(client::LiveSession{nullptr, sender_});
  }
  client::Client& c() { return *space_.client; }

  // Runs list_invites; `anchor` plays the anchor on the same loop.
  template <class Anchor>
  commands::Outcome run(std::optional<std::string> cancel, Anchor anchor, std::chrono::milliseconds wait = 2s) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, anchor(), boost::asio::detached);
    auto f = boost::asio::co_spawn(io, commands::list_invites(c(), std::move(cancel), wait), boost::asio::use_future);
    io.run();
    return f.get();
  }

  // The anchor's answer to the next message: what arrived, and `items` in the invites slot.
  auto answering(std::string items, std::optional<wire::ClientMsg>* got) {
    return [this, items, got]() -> boost::asio::awaitable<void> {
      auto msg = co_await sender_->receive();
      if (msg) *got = std::move(*msg);
      if (auto s = c().invites_reply.exchange(std::nullopt)) (*s)(R"({"items":)" + items + "}");
    };
  }

  apptest::TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
  apptest::Space space_;
  client::SessionSender sender_;
};

constexpr const char* kBea =
    R"([{"slot":"s-1","name":"Bea","role":"member","person":null,"expires":1700000000000,"attempts":0}])";

TEST_F(InvitesTest, ListsAndCancelsThroughTheAnchor) {
  std::optional<wire::ClientMsg> got;
  EXPECT_EQ(run(std::nullopt, answering(kBea, &got)), std::string(R"({"ok":true,"items":)") + kBea + "}");
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<wire::ClientMsg::InvitesList>(got->op));

  got.reset();
  EXPECT_EQ(run("s-1", answering("[]", &got)), std::string(R"({"ok":true,"items":[]})"));
  ASSERT_TRUE(got);
  auto* cancel = std::get_if<wire::ClientMsg::InviteCancel>(&got->op);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->slot, "s-1");
}

TEST_F(InvitesTest, OldAnchorOfflineAndTimeout) {
  auto silent = []() -> boost::asio::awaitable<void> { co_return; };
  c().caps.exchange({"avatars", "persons"});
  EXPECT_EQ(run(std::nullopt, silent), std::string(R"({"ok":false,"items":[]})"));
  EXPECT_FALSE(sender_->try_receive());  // nothing was sent

  c().caps.exchange({"invites"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(std::nullopt, silent, 300ms), std::unexpected(std::string("timeout")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  sender_->close();
  EXPECT_EQ(run(std::nullopt, silent), std::unexpected(std::string("offline")));
  c().session.exchange(std::nullopt);
  EXPECT_EQ(run(std::nullopt, silent), std::unexpected(std::string("offline")));
}

TEST_F(InvitesTest, ANewerRequestTakesTheSlot) {
  boost::asio::io_context io;
  auto first = boost::asio::co_spawn(io, commands::list_invites(c(), std::nullopt, 2s), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<commands::Outcome> {
    // After the first has sent its request and waits.
    boost::asio::steady_timer t(io, 50ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return co_await commands::list_invites(c(), std::nullopt, 2s);
  }, boost::asio::use_future);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(io, 150ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    if (auto s = c().invites_reply.exchange(std::nullopt)) (*s)(std::string(R"({"items":[]})"));
  }, boost::asio::detached);
  io.run();
  EXPECT_EQ(first.get(), std::unexpected(std::string("offline")));
  EXPECT_EQ(second.get(), std::string(R"({"ok":true,"items":[]})"));
}

TEST(ChangeSettings, UnwritableSettingsFileKeepsTheChangeLive) {
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  ASSERT_TRUE(state);
  // A folder in the place of the save's temporary file: no save gets through, whoever runs
  // the test (root too).
  std::filesystem::create_directories(dir.path() / commands::kSettingsTmp / "x");
  int refreshes = 0;
  commands::change_settings(state, [](commands::AppSettings& s) { s.language = "fr"; }, [&] { ++refreshes; });
  EXPECT_EQ(state->settings.get().language, "fr");
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / commands::kSettingsFile));
}

}  // namespace
