// Desktop notifications: which messages and calls are announced, in the order the checks run,
// and the titles and bodies they get, on real stores with a recording sink in place of the
// desktop's server.
#include "app/lib/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/lib/testing_app.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/send.h"

namespace lib {
// Lets gtest print a Notification's fields in failure messages.
void PrintTo(const Notification& n, std::ostream* os) {
  *os << "{\"" << n.title << "\", \"" << n.body << "\", sound " << n.sound << "}";
}
}  // namespace lib

namespace {

using lib::Notification;

TEST(NotificationTitle, PartsByKindAndSpaces) {
  EXPECT_EQ(lib::notification_title("Eva", "general", false, std::nullopt), "Eva · #general");
  EXPECT_EQ(lib::notification_title("Eva", "x", true, std::nullopt), "Eva");
  EXPECT_EQ(lib::notification_title("Eva", "general", false, "Acme"), "Acme · Eva · #general");
  // An empty name still leaves the separator, just as for an author the directory does not know.
  EXPECT_EQ(lib::notification_title("", "general", false, std::nullopt), " · #general");
}

TEST(NotificationBody, CutAfterCodePointsNeverInsideOne) {
  EXPECT_EQ(lib::first_code_points(std::string(250, 'a'), 200), std::string(200, 'a'));
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "ñ";
  // Each 'ñ' takes two bytes in UTF-8, so 200 code points come to 400 bytes.
  EXPECT_EQ(lib::first_code_points(wide, 200).size(), 400u);
  // Four code points of 1, 2, 3 and 4 bytes; the cut keeps the first three, 6 bytes in all.
  EXPECT_EQ(lib::first_code_points("añ€😀", 3), "añ€");
  EXPECT_EQ(lib::first_code_points("ab", 200), "ab");
}

// Shared by the sink and the fixture through shared_ptr, and locked because the sink runs on the
// blocking pool.
struct Recorded {
  std::mutex mu;
  std::vector<Notification> shown;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = apptest::new_state(dir_.path());
    ASSERT_TRUE(state_);
    // Three channels, of which c-muted is muted next. The user's own message "mi hilo" then
    // supplies own_root_ for the reply case.
    acme_ = apptest::join_space(*state_, "s1", "Acme",
                                {{"c-general", "public"}, {"c-dm", "dm"}, {"c-muted", "public"}});
    ASSERT_TRUE(acme_);
    ASSERT_TRUE(client::set_muted(*acme_, "c-muted", true));
    auto root = client::send_message(*acme_, {.channel = "c-general", .text = "mi hilo"});
    ASSERT_TRUE(root);
    own_root_ = *root;
    // The recording sink reports success, so no notice reaches the desktop.
    lib::set_notification_sink([rec = rec_](const Notification& n) -> base::Result<void> {
      std::lock_guard lock(rec->mu);
      rec->shown.push_back(n);
      return {};
    });
  }
  // nullptr puts the desktop sink back, so the recorder does not leak into other tests.
  void TearDown() override { lib::set_notification_sink(nullptr); }

  template <class Awaitable>
  void run(Awaitable a) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.run();
    done.get();
  }
  std::vector<Notification> shown() {
    std::lock_guard lock(rec_->mu);
    // Drains the record, so each case sees only the notices it caused itself.
    return std::exchange(rec_->shown, {});
  }
  void reading(const std::string& channel, bool focused) {
    state_->focused = focused;
    // Sets both halves of the reading check: the focus flag and the active channel in s1.
    state_->active.with([&](lib::ActiveChannel& a) { a = std::pair<std::string, std::string>("s1", channel); });
  }

  apptest::TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
  spaces::ClientHandle acme_;
  std::string own_root_;
  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
};

struct MessageCase {
  const char* what;
  const char* channel;
  const char* person;
  bool mention;
  bool reply_to_own_root;
  bool notify_all;
  bool notifications;
  // Unset means no channel is active and the window is not focused.
  std::optional<bool> focused;  // reading the channel, with the window focused or not
  std::optional<std::string> title;  // nothing: no notification
};

TEST_F(NotifyTest, MessageChecksInOrder) {
  // Each case isolates one check. "notifications off" and "muted with mention" stay silent despite
  // a mention, "unknown channel" fails in find_place, and "unknown author" still gets a title but
  // starts with the separator.
  const MessageCase cases[] = {
      {"plain, notify_all off", "c-general", "p-eva", false, false, false, true, std::nullopt, std::nullopt},
      {"plain, notify_all on", "c-general", "p-eva", false, false, true, true, std::nullopt, "Eva · #general"},
      {"mention", "c-general", "p-eva", true, false, false, true, std::nullopt, "Eva · #general"},
      {"notifications off", "c-general", "p-eva", true, false, true, false, std::nullopt, std::nullopt},
      {"reading it, focused", "c-general", "p-eva", true, false, true, true, true, std::nullopt},
      {"reading it, unfocused", "c-general", "p-eva", true, false, true, true, false, "Eva · #general"},
      {"muted with mention", "c-muted", "p-eva", true, false, true, true, std::nullopt, std::nullopt},
      {"reply to an own root", "c-general", "p-eva", false, true, false, true, std::nullopt, "Eva · #general"},
      {"direct conversation", "c-dm", "p-eva", false, false, false, true, std::nullopt, "Eva"},
      {"unknown author", "c-general", "p-nadie", true, false, false, true, std::nullopt, " · #general"},
      {"unknown channel", "c-nada", "p-eva", true, false, false, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    state_->settings.with([&](commands::AppSettings& s) {
      s.notify_all = c.notify_all;
      s.notifications = c.notifications;
    });
    // Focus and the active channel are cleared before every case, so nothing carries over from the
    // case before.
    state_->focused = false;
    state_->active.with([](lib::ActiveChannel& a) { a.reset(); });
    if (c.focused) reading(c.channel, *c.focused);
    std::optional<std::string> thread;
    if (c.reply_to_own_root) thread = own_root_;
    run(lib::notify_space_event(state_, "s1", c.channel, c.person, c.mention, thread, "hola"));
    const auto got = shown();
    if (!c.title) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    // The sound switch is never changed in this test, and each notice is expected to have sound
    // on.
    EXPECT_EQ(got[0], (Notification{*c.title, "hola", true})) << c.what;
  }
}

TEST_F(NotifyTest, BodySoundAndSpaceName) {
  state_->settings.with([](commands::AppSettings& s) {
    s.notify_all = true;
    s.sound = false;
  });
  // A 250-character preview is cut to the 200 code points of kBodyCodePoints.
  run(lib::notify_space_event(state_, "s1", "c-general", "p-eva", false, std::nullopt, std::string(250, 'x')));
  auto got = shown();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Notification{"Eva · #general", std::string(200, 'x'), false}));

  // A second open space makes the count two, so titles gain the space name.
  ASSERT_TRUE(apptest::join_space(*state_, "s2", "Beta", {{"c-x", "public"}}));
  run(lib::notify_space_event(state_, "s1", "c-general", "p-eva", false, std::nullopt, "hola"));
  got = shown();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "Acme · Eva · #general");
}

struct IncomingCase {
  const char* kind;
  const char* channel;
  bool focused_on_it;
  std::optional<Notification> want;
};

TEST_F(NotifyTest, IncomingKindsTextsAndRingsThroughMuteAndFocus) {
  // The cases cover each kind's texts, "other" read as a ring, and the screen share in a direct
  // conversation titled without a channel. A call is silenced by focus or by muting, while a ring
  // goes through both.
  const IncomingCase cases[] = {
      {"call", "c-general", false, Notification{"Eva started a call · #general", "Open the conversation to join", true}},
      {"screen", "c-dm", false, Notification{"Eva is sharing their screen", "Open the conversation to watch it", true}},
      {"ring", "c-general", false, Notification{"Eva is calling you · #general", "Incoming call on Vokra", true}},
      {"other", "c-general", false, Notification{"Eva is calling you · #general", "Incoming call on Vokra", true}},
      {"call", "c-general", true, std::nullopt},
      {"call", "c-muted", false, std::nullopt},
      {"ring", "c-muted", true, Notification{"Eva is calling you · #muted", "Incoming call on Vokra", true}},
  };
  for (const auto& c : cases) {
    state_->focused = false;
    state_->active.with([](lib::ActiveChannel& a) { a.reset(); });
    if (c.focused_on_it) reading(c.channel, true);
    run(lib::notify_incoming(state_, "s1", c.channel, "p-eva", c.kind));
    const auto got = shown();
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.kind << " in " << c.channel;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.kind << " in " << c.channel;
    EXPECT_EQ(got[0], *c.want) << c.kind << " in " << c.channel;
  }
  // The settings' switch silences even a ring.
  state_->settings.with([](commands::AppSettings& s) { s.notifications = false; });
  run(lib::notify_incoming(state_, "s1", "c-general", "p-eva", "ring"));
  EXPECT_TRUE(shown().empty());
}

}  // namespace
