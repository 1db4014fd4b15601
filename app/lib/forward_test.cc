// The notification forwarder against real broadcasts and a real registry: a burst beyond what
// the broadcast keeps, the first notification of a session's start, one forwarder per claim,
// and the end of the forwarder when its space is left.
#include "app/lib/forward.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/lib/notify.h"
#include "app/lib/sessions.h"
#include "app/lib/testing_app.h"

namespace {

using apptest::eventually;

using apptest::RecordingHost;

std::string typing_payload(int i) {
  return R"({"channel":"c)" + std::to_string(i) + R"(","person":"p","space":"s1","type":"typing"})";
}

TEST(Forwarder, BurstBeyondTheBroadcastGivesOneChannelsThenTheNewest) {
  auto host = std::make_shared<RecordingHost>(nullptr);
  auto sender = std::make_unique<base::sync::Broadcast<client::UiEvent>>(client::kEventsCapacity);
  auto events = sender->subscribe();
  // The forwarder is not running yet: everything is sent while it is "blocked".
  for (int i = 0; i < 5000; ++i) sender->send(client::ui::Typing{"c" + std::to_string(i), "p"});
  sender.reset();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, lib::forward_events(shell::AppHandle(host), std::move(events), "s1"),
                        boost::asio::detached);
  io.run();
  const auto emitted = host->emitted();
  ASSERT_EQ(emitted.size(), 1u + client::kEventsCapacity);
  EXPECT_EQ(emitted[0], (std::pair<std::string, std::string>("vokra", R"({"space":"s1","type":"channels"})")));
  const int first = 5000 - static_cast<int>(client::kEventsCapacity);
  for (std::size_t k = 1; k < emitted.size(); ++k) {
    ASSERT_EQ(emitted[k].second, typing_payload(first + static_cast<int>(k) - 1)) << k;
  }
}

TEST(Forwarder, SideEffectsByKindBeforeEachEvent) {
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  ASSERT_TRUE(state);
  ASSERT_TRUE(apptest::join_space(*state, "s1", "Acme", {{"c-general", "public"}}));
  state->settings.with([](commands::AppSettings& s) { s.notify_all = true; });
  auto host = std::make_shared<RecordingHost>(state);
  std::vector<std::string> seen;  // notifications and calls, each with the events emitted before it
  lib::set_notification_sink([&](const lib::Notification& n) -> base::Result<void> {
    seen.push_back(n.title + " after " + std::to_string(host->emitted().size()));
    return {};
  });
  lib::set_call_hook([&](shell::AppHandle, std::string space, client::ui::Call call) -> boost::asio::awaitable<void> {
    seen.push_back("call " + space + " " + call.msg + " after " + std::to_string(host->emitted().size()));
    co_return;
  });
  auto message = [](bool mine, bool own, bool recent, std::optional<std::string> special) {
    return client::ui::Message{"c-general", "m", "p-eva", false, std::nullopt, "hola", mine, own, recent, special};
  };
  auto sender = std::make_unique<base::sync::Broadcast<client::UiEvent>>(client::kEventsCapacity);
  auto events = sender->subscribe();
  for (client::UiEvent ev : std::vector<client::UiEvent>{
           message(true, true, true, std::nullopt), message(false, true, true, std::nullopt),
           message(false, false, false, std::nullopt), message(false, false, true, "call"),
           message(false, false, true, "screen"), message(false, false, true, std::nullopt),
           client::ui::Call{"c-general", "m-call", "p-eva", "k", {}, false, true},
           client::ui::Typing{"c-general", "p-eva"}}) {
    sender->send(ev);
  }
  // Gone, the sender leaves what it sent to be read, then the forwarder ends.
  sender.reset();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, lib::forward_events(shell::AppHandle(host), std::move(events), "s1"),
                        boost::asio::detached);
  io.run();
  lib::set_notification_sink(nullptr);
  lib::set_call_hook(nullptr);
  EXPECT_EQ(host->emitted().size(), 8u);
  EXPECT_EQ(seen, (std::vector<std::string>{"Eva is sharing their screen · #general after 4",
                                            "Eva · #general after 5", "call s1 m-call after 6"}));
}

TEST(Forwarder, PayloadMembersInByteOrder) {
  client::ui::Message m{"c-general", "m1", "p-eva", false, std::nullopt, "hola", false, false, true, std::nullopt};
  EXPECT_EQ(lib::vokra_payload(m, "s1"),
            R"({"channel":"c-general","id":"m1","mention":false,"mine":false,"own":false,"person":"p-eva",)"
            R"("preview":"hola","recent":true,"space":"s1","special":null,"thread":null,"type":"message"})");
  EXPECT_EQ(lib::vokra_payload(client::ui::Receipts{}, "s1"), R"({"space":"s1","type":"receipts"})");
}

TEST(Forwarder, WakeSubscribesBeforeTheStartOnceAndEndsWithTheSpace) {
  // The session's start announces a state at once, as a real session does before any wait.
  client::set_task_starters([](std::shared_ptr<client::Client>) {},
                            [](std::shared_ptr<client::Client> c) {
                              client::emit(*c, client::ui::Connection{client::ConnectionState::connecting});
                            });
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  ASSERT_TRUE(state);
  auto c = apptest::join_space(*state, "s1", "Acme", {{"c-general", "public"}});
  ASSERT_TRUE(c);
  auto host = std::make_shared<RecordingHost>(state);
  lib::start_sessions(shell::AppHandle(host), state);
  lib::wake_space(shell::AppHandle(host), state, "s1");
  client::emit(*c, client::ui::Typing{"c-general", "p-eva"});
  const std::string typing = R"({"channel":"c-general","person":"p-eva","space":"s1","type":"typing"})";
  ASSERT_TRUE(eventually([&] { return host->emitted().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto emitted = host->emitted();
  ASSERT_EQ(emitted.size(), 2u) << "one forwarder";
  EXPECT_EQ(emitted[0].second, R"({"space":"s1","state":"connecting","type":"connection"})");
  EXPECT_EQ(emitted[1].second, typing);

  std::weak_ptr<RecordingHost> watch = host;
  ASSERT_TRUE(spaces::leave(*state->spaces, "s1"));
  c.reset();
  host.reset();
  // The forwarder held the last handle of the host: it is gone once the forwarder ended.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  // The id stays claimed until the leave command frees it.
  EXPECT_EQ(state->woken.with([](std::set<std::string>& w) { return w.count("s1"); }), 1u);
}

}  // namespace
