// vokra-app headless in its test mode against a real test anchor, with the desktop's
// notification server and tray watcher as python3-dbusmock doubles on a bus of the test's own:
// another member's messages and typing reach the page as "vokra", a message is announced only
// as the settings say, and the tray counts it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/lib/testing_bus.h"
#include "app/shell/testing_http_client.h"
#include "core/client/events/apply.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/send.h"
#include "core/client/session/testing/anchor_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;
using apptest::output_of;

// Asks the notification mock for the calls it has received; a shown notification appears in the
// reply as a 'Notify' call.
const std::string kNotifications =
    "gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
    "--method org.freedesktop.DBus.Mock.GetCalls";
// Ends in "--method " so that each use appends the method and its arguments.
const std::string kWatcher =
    "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher --method ";

// vokra-app on `data`, headless in test mode, its home in `root`; every event it emits lands in
// `events` as "name data".
class AppProcess {
 public:
  // Only variables that do not start with VOKRA_, DISPLAY=, HOME= or XDG_ are inherited. The test
  // then sets its own home, XDG folders and data folder, so the application never touches the
  // user's.
  AppProcess(const fs::path& root, const fs::path& data) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("VOKRA_") && !v.starts_with("DISPLAY=") && !v.starts_with("HOME=") &&
          !v.starts_with("XDG_")) {
        env.emplace_back(v);
      }
    }
    fs::create_directories(root / "run");
    // The runtime folder is owner-only.
    fs::permissions(root / "run", fs::perms::owner_all);
    info_ = root / "http.json";
    // Port 0 lets the application pick its own port. It then writes the address to http.json,
    // which connect() reads.
    for (std::string v : {"HOME=" + root.string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
                          "XDG_CONFIG_HOME=" + (root / "config").string(),
                          "XDG_DATA_HOME=" + (root / "share").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
                          "VOKRA_DATA=" + data.string(), std::string("VOKRA_TEST_HEADLESS=1"),
                          std::string("VOKRA_TEST_HTTP=127.0.0.1:0"), "VOKRA_TEST_HTTP_INFO=" + info_.string(),
                          std::string("ASAN_OPTIONS=detect_leaks=0")}) {
      env.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = (bin_dir() / "vokra-app").string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The application's standard error goes to root/stderr, truncated at each start.
    posix_spawn_file_actions_addopen(&actions, 2, (root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed spawn leaves pid -1, which the test's ASSERT_GT on pid() catches.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Stopping the application ends its event stream, so next_event throws and the reader thread
  // returns before the join.
  ~AppProcess() {
    apptest::stop(pid_);
    if (reader_.joinable()) reader_.join();
  }

  // Uses two clients: one for requests and one held open on the event stream. The stream is shared
  // with the reader thread so that it outlives this call. Returns false when the address file
  // cannot be read.
  bool connect() {
    auto info = shell_testing::read_test_http_info(info_);
    if (!info) return false;
    calls_ = std::make_unique<shell_testing::HttpClient>(*info);
    auto stream = std::make_shared<shell_testing::HttpClient>(*info);
    stream->open_events();
    reader_ = std::thread([this, stream] {
      try {
        for (;;) {
          auto [name, data] = stream->next_event();
          events.add(name + " " + data);
        }
      } catch (const std::exception&) {
        // The application ended.
      }
    });
    return true;
  }
  shell_testing::HttpResponse request(const std::string& method, const std::string& path, const std::string& body) {
    return calls_->request(method, path, body);
  }
  pid_t pid() const { return pid_; }

  LineLog events;

 private:
  pid_t pid_ = -1;
  fs::path info_;
  std::unique_ptr<shell_testing::HttpClient> calls_;
  std::thread reader_;
};

// Waits for an event line equal to `line`, by default up to 15 s.
bool has_event(const LineLog& log, const std::string& line, std::chrono::milliseconds wait = 15s) {
  return log.wait_for([&](const std::string& l) { return l == line; }, wait).has_value();
}

TEST(AppLive, MessagesTypingNotificationsAndTheTray) {
  apptest::PrivateBus bus;
  ASSERT_TRUE(bus.start());
  // Both D-Bus doubles run on the private bus started above.
  pid_t server = apptest::spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"});
  pid_t watcher = apptest::spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "org.kde.StatusNotifierWatcher",
                                  "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"});
  // gdbus prints a reply as a tuple starting with "(", so this waits until each mock answers.
  ASSERT_TRUE(eventually([] { return output_of(kNotifications + " 2>/dev/null").starts_with("("); }, 10s));
  ASSERT_TRUE(eventually([] { return output_of(kWatcher + "org.freedesktop.DBus.Mock.GetCalls 2>/dev/null").starts_with("("); }, 10s));
  // A tray watcher that accepts item registrations and reports a host, so the application can
  // register its tray item.
  output_of(kWatcher + "org.freedesktop.DBus.Mock.AddMethod org.kde.StatusNotifierWatcher RegisterStatusNotifierItem s '' ''");
  output_of(kWatcher + "org.freedesktop.DBus.Mock.AddProperty org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered '<true>'");

  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  const fs::path root = temp_folder("vokra-live");
  const fs::path data = root / "data";
  {
    Enrolled a = enroll_in_data(anchor, data, "Ana");
    ASSERT_TRUE(a.client);
  }
  {
    // Notifications start off for messages that do not mention the user.
    std::ofstream(data / "app.json") << R"({"notify_all":false,"autostart":false})";
  }
  AppProcess app(root / "a", data);
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(app.connect());
  const std::string space = anchor.space();
  // The tray item's bus name is built from the application's pid.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
  auto tooltip = [&] {
    return output_of("gdbus call --session --dest " + item +
                     " --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
                     "org.kde.StatusNotifierItem ToolTip 2>&1");
  };
  // With nothing unread, the tooltip is just the application's name.
  EXPECT_TRUE(eventually([&] { return tooltip() == "(<('', @a(iiay) [], 'Vokra', '')>,)\n"; }, 10s)) << tooltip();

  // Bea, an administrator, comes online: her first session makes "general" for both.
  Runtime rt;
  Enrolled b = enroll(anchor, root / "b", "Bea", "admin");
  ASSERT_TRUE(b.client);
  start_session(rt, b.client);
  std::string general;
  // Polls Bea's channel list until a channel named "general" appears, and keeps its id.
  ASSERT_TRUE(eventually([&] {
    auto sums = client::channel_summaries(*b.client);
    for (const auto& s : sums ? *sums : std::vector<client::ChannelSummary>{}) {
      if (s.name == "general") general = s.id;
    }
    return !general.empty();
  }, 15s));

  // The expected line for a message from Bea has its members in byte order, with mine and own
  // false because it is not Ana's.
  auto message_line = [&](const std::string& id, const std::string& text) {
    return R"(vokra {"channel":")" + general + R"(","id":")" + id + R"(","mention":false,"mine":false,"own":false,"person":")" +
           b.person + R"(","preview":")" + text + R"(","recent":true,"space":")" + space +
           R"(","special":null,"thread":null,"type":"message"})";
  };
  auto hola = client::send_message(*b.client, {.channel = general, .text = "hola"});
  ASSERT_TRUE(hola);
  ASSERT_TRUE(has_event(app.events, message_line(*hola, "hola")));
  // Side effects come before the event: a notification would be there by now.
  EXPECT_EQ(output_of(kNotifications).find("'Notify'"), std::string::npos) << "notify_all is off";
  // After this one message, the tray's tooltip counts one unread.
  EXPECT_TRUE(eventually([&] { return tooltip() == "(<('', @a(iiay) [], 'Vokra — 1 unread', '')>,)\n"; }, 10s))
      << tooltip();

  // Changes the settings through the application's own IPC endpoint, as the page would.
  auto set = app.request("POST", "/ipc/set_settings", R"({"s":{"notify_all":true,"autostart":false}})");
  EXPECT_EQ(set.status, 200) << set.body;
  auto again = client::send_message(*b.client, {.channel = general, .text = "otra vez"});
  ASSERT_TRUE(again);
  ASSERT_TRUE(has_event(app.events, message_line(*again, "otra vez")));
  const std::string calls = output_of(kNotifications);
  // The title is the sender and channel and the body is the text, with the default new-message
  // sound.
  EXPECT_NE(calls.find("<'Bea · #general'>, <'otra vez'>"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'sound-name': <'message-new-instant'>"), std::string::npos) << calls;

  // A long text comes as the core's preview (already shorter than a notification's 200 code
  // points); markup reaches a markup server escaped; sound off.
  set = app.request("POST", "/ipc/set_settings", R"({"s":{"notify_all":true,"autostart":false,"sound":false}})");
  EXPECT_EQ(set.status, 200) << set.body;
  std::string long_text;
  // The text is 250 two-byte code points, longer than the core's preview.
  for (int i = 0; i < 250; ++i) long_text += "é";
  for (const std::string& text : {long_text, std::string("<b>x</b> & y")}) {
    auto sent = client::send_message(*b.client, {.channel = general, .text = text});
    ASSERT_TRUE(sent);
    // Waits for any event line that holds the new message's id.
    ASSERT_TRUE(app.events.wait_for([&](const std::string& l) { return l.find(*sent) != std::string::npos; }, 15s));
  }
  std::string cut;
  // The expected body is the first kPreviewChars code points of the long text.
  for (std::size_t i = 0; i < client::kPreviewChars; ++i) cut += "é";
  const std::string later = output_of(kNotifications);
  EXPECT_NE(later.find("<'Bea · #general'>, <'" + cut + "'>"), std::string::npos) << later;
  // The markup reaches the notification server with <, > and & escaped.
  EXPECT_NE(later.find("<'&lt;b&gt;x&lt;/b&gt; &amp; y'>"), std::string::npos) << later;
  // With sound off, the hint suppresses the sound instead of naming one.
  EXPECT_NE(later.find("'suppress-sound': <true>"), std::string::npos) << later;

  // The anchor sends the typing notice on Bea's behalf, not her session.
  auto typed = anchor.command({{"cmd", "typing"}, {"channel", general}, {"person", b.person}});
  EXPECT_FALSE(typed.is_null());
  EXPECT_TRUE(has_event(app.events, R"(vokra {"channel":")" + general + R"(","person":")" + b.person +
                                        R"(","space":")" + space + R"(","type":"typing"})"));

  // The application itself is stopped by the AppProcess destructor when the test ends.
  stop_client(rt, *b.client);
  apptest::stop(server);
  apptest::stop(watcher);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
