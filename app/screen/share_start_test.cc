// Shares started and stopped through the rows' bodies with the fake share helper, a real space
// store and a real screen host on 127.0.0.1.
#include "app/screen/share_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "app/call/testing/timings.h"
#include "app/lib/app_state.h"
#include "app/lib/testing_app.h"
#include "app/screen/commands.h"
#include "app/screen/share_record.h"
#include "core/client/testing/fixtures.h"

namespace screen {
namespace {

using namespace std::chrono_literals;

// Runs the task on an io_context of its own and returns its result through the future. io.run()
// returns only once the task has finished, so done.get() never waits.
Answer answer_of(boost::asio::awaitable<Answer> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

// One row of the bitrate table: a helper "ready" line and the start rate it must lead to.
struct ReadyCase {
  const char* ready;
  std::uint32_t start_kbps;
};
class ReadyRates : public ::testing::TestWithParam<ReadyCase> {};
// The ready line is parsed as the share does it, then its width and height go through share_rates,
// so the table tests the parsing and the rate rule together.
TEST_P(ReadyRates, ThePictureSizeSetsTheFirstBitrate) {
  const auto info = read_ready(json::Value::from_str(GetParam().ready).value());
  EXPECT_EQ(share_rates(info.width, info.height).start_kbps, GetParam().start_kbps) << GetParam().ready;
}
// Traced: no size keeps 1920×1080 = 2 073 600 pixels, so 6000 and a start of 3000. 1000×1500 = 1
// 500 000 is one pixel short of the threshold, so 4000 and 2000. 1000×1501 = 1 501 000 gives 3000.
// A negative width, or a width written as 1280.0, is not a non-negative integer, so the default
// 1920 stays and the start is 3000; with 1280 taken, 1280×1080 would have given 2000.
INSTANTIATE_TEST_SUITE_P(Table, ReadyRates, ::testing::Values(
    ReadyCase{R"({"ev":"ready"})", 3000}, ReadyCase{R"({"ev":"ready","w":1000,"h":1500})", 2000},
    ReadyCase{R"({"ev":"ready","w":1000,"h":1501})", 3000}, ReadyCase{R"({"ev":"ready","w":-5,"h":1080})", 3000},
    ReadyCase{R"({"ev":"ready","w":1280.0,"h":1080})", 3000}, ReadyCase{R"({"ev":"ready","w":1600,"h":900})", 2000}));

// A text source and an area whose four members are all integers are kept as given, negative x
// included. A non-text source falls back to "monitor". A missing h, a fractional h, an array, or
// an h too large for the 32-bit members each drop the whole area.
TEST(ReadyEvent, SourceAndAreaOnlyWhenWhole) {
  auto info = read_ready(json::Value::from_str(R"({"source":"window","area":{"x":-1920,"y":5,"w":10,"h":20}})").value());
  EXPECT_EQ(info.source, "window");
  EXPECT_EQ(info.area, (ShareArea{-1920, 5, 10, 20}));
  for (const char* partial : {R"({"source":3,"area":{"x":1,"y":2,"w":3}})", R"({"area":{"x":1,"y":2,"w":3,"h":1.5}})",
                              R"({"area":[1,2,3,4]})", R"({"area":{"x":1,"y":2,"w":3,"h":9223372036854775808}})"}) {
    info = read_ready(json::Value::from_str(partial).value());
    EXPECT_EQ(info.source, "monitor") << partial;
    EXPECT_FALSE(info.area) << partial;
  }
  // With no source the helper gets kDefaultSource and the border flag.
  EXPECT_EQ(share_args(std::nullopt), (std::vector<std::string>{"share", "--source", "monitor:0", "--border"}));
}

class ShareStart : public ::testing::Test {
 protected:
  ShareStart() {
    for (auto [name, value] :
         {std::pair{"VOKRA_SCREEN_BIN", VOKRA_FAKE_HELPER}, std::pair{"VOKRA_DATA", dir_.path().c_str()},
          std::pair{"VOKRA_SCREEN_BIND", "127.0.0.1:0"}, std::pair{"VOKRA_SCREEN_LOOPBACK", "1"},
          std::pair{"VOKRA_SCREEN_RELAYS", "off"}, std::pair{"VOKRA_SCREEN_STUN", ""}}) {
      ::setenv(name, value, 1);
    }
    ::setenv("FAKE_HELPER_LOG", log_path().c_str(), 1);
    script(R"([{"emit":{"ev":"ready","source":"monitor","w":1920,"h":1080}}])");
    state_ = apptest::new_state(dir_.path() / "app");
    host_ = std::make_shared<apptest::RecordingHost>(state_);
    app_ = std::make_shared<shell::AppHandle>(host_);
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}});
    client_ = space_.client;
    model::Directory dir;
    dir.space = "s1";
    dir.version = 2;
    dir.persons = {client::testing::person("p-ana", "Ana", model::Role::admin)};
    dir.devices = {client::testing::device(client_->device_key(), base::hex_encode(client_->keys().box_public), "p-ana")};
    EXPECT_TRUE(client::testing::set_directory(*client_, space_.anchor->sign(dir)));
  }
  // Stops any share still running, so no helper outlives the test. It then undoes every timing,
  // thread-failure and environment setting a test may have made, so later tests in the same
  // process start from defaults.
  ~ShareStart() override {
    answer_of(screen_stop(*app_));
    call::testing::set_timings(call::Timings{});
    call::testing::fail_thread_start(0);
    for (const char* v : {"VOKRA_SCREEN_BIN", "VOKRA_DATA", "VOKRA_SCREEN_BIND", "VOKRA_SCREEN_LOOPBACK",
                          "VOKRA_SCREEN_RELAYS", "VOKRA_SCREEN_STUN", "FAKE_HELPER_LOG", "FAKE_HELPER_SCRIPT",
                          "VOKRA_SCREEN_ANNOUNCE", "VOKRA_SCREEN_TEST"}) {
      ::unsetenv(v);
    }
  }

  // The fake reads its steps from its environment, so a script must be set before the start whose
  // helper should follow it.
  static void script(const std::string& steps) { ::setenv("FAKE_HELPER_SCRIPT", steps.c_str(), 1); }
  std::filesystem::path log_path() const { return dir_.path() / "helper.log"; }
  // The fake's log lines: its argv and pid first, then the lines it read.
  std::vector<json::Value> helper_log() const {
    std::vector<json::Value> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(json::Value::from_str(line).value());
    return out;
  }
  // Only the entries with "line", turned back into JSON text, so they compare with literal command
  // lines.
  std::vector<std::string> lines_read() const {
    std::vector<std::string> out;
    for (const auto& v : helper_log()) {
      if (const auto* l = v.find("line")) out.push_back(l->to_string());
    }
    return out;
  }
  // Every helper the fake's log names has ended and been reaped.
  bool helpers_gone() const {
    for (const auto& v : helper_log()) {
      const auto* pid = v.find("pid");
      if (pid != nullptr && ::kill(static_cast<pid_t>(pid->as_number().u64()), 0) == 0) return false;
    }
    return true;
  }
  // Always the channel c-general, no source (so "monitor:0"), and "Terminado" as the text the
  // message gets when the share ends.
  Answer start(std::string text = "Comparto", std::string space = "s1") {
    return answer_of(screen_start(*app_, *state_, StartArgs{space, "c-general", std::nullopt, text, "Terminado"}));
  }
  std::vector<std::string> screen_events() {
    std::vector<std::string> out;
    for (const auto& [name, data] : host_->emitted()) {
      if (name == "screen") out.push_back(data);
    }
    return out;
  }
  // Output is one line per row, columns joined by "|"; an absent value prints as nothing, as in
  // "live|44|monitor|".
  std::string column(const std::string& msg, const std::string& expr) {
    return client::testing::query_rows(*client_, "SELECT " + expr + " FROM messages WHERE id='" + msg + "'");
  }
  // Counts every posted share message, whatever its state.
  std::string messages() { return client::testing::query_rows(*client_, "SELECT count(*) FROM messages WHERE screen IS NOT NULL"); }

  apptest::TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<apptest::RecordingHost> host_;
  std::shared_ptr<shell::AppHandle> app_;
  apptest::Space space_;
  std::shared_ptr<client::Client> client_;
};

// The first start emits "starting", then two "sharing" views. The message is live with the
// helper's source and the bound loopback address. The first line the helper reads is the start
// rate for 1920×1080: half of 6000.
TEST_F(ShareStart, AStartedShareIsPostedRecordedAndEndedOnce) {
  const Answer started = start();
  ASSERT_TRUE(started) << started.error();
  const auto view = json::Value::from_str(*started).value();
  EXPECT_TRUE(view.find("sharing")->as_bool());
  EXPECT_FALSE(view.find("starting")->as_bool());
  EXPECT_EQ(view.find("source")->as_string(), "monitor");
  const std::string msg(view.find("msg")->as_string());
  const auto events = screen_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find(R"({"sharing":false,"starting":true,)"), std::string::npos);
  EXPECT_NE(events[1].find(R"({"sharing":true,"starting":false,)"), std::string::npos);
  EXPECT_NE(events[2].find(R"({"sharing":true,"starting":false,)"), std::string::npos);
  EXPECT_EQ(column(msg, "json_extract(screen,'$.state'), length(json_extract(screen,'$.token')),"
                        " json_extract(screen,'$.source'), json_extract(screen,'$.relays')"),
            "live|44|monitor|\n");
  const std::string addrs = column(msg, "json_extract(screen,'$.addrs')");
  EXPECT_NE(addrs.find("\"127.0.0.1:"), std::string::npos) << addrs;
  // The helper writes its log on its own schedule, so the test polls until a read line shows up.
  ASSERT_TRUE(apptest::eventually([&] { return !lines_read().empty(); }));
  EXPECT_EQ(lines_read()[0], R"({"cmd":"bitrate","kbps":3000})");
  EXPECT_EQ(helper_log()[0].find("argv")->to_string(), R"(["share","--source","monitor:0","--border"])");

  // A second start, and one in a space that is not open, change nothing.
  host_->emitted();
  // Both refusals come back before anything changes: the event count stays at three.
  EXPECT_EQ(start(), std::unexpected(std::string("already_sharing")));
  EXPECT_EQ(start("Comparto", "nope"), std::unexpected(std::string("no_space")));
  EXPECT_EQ(screen_events().size(), 3u);

  // Stop answers "null" and emits one idle view. The message turns "ended" with the end text, and
  // the helper's last line is stop. A second stop finds the slot empty and emits nothing.
  EXPECT_EQ(answer_of(screen_stop(*app_)), Answer(std::string("null")));
  ASSERT_EQ(screen_events().size(), 4u);
  EXPECT_NE(screen_events()[3].find(R"({"sharing":false,"starting":false,)"), std::string::npos);
  EXPECT_EQ(column(msg, "json_extract(screen,'$.state'), text"), "ended|Terminado\n");
  EXPECT_EQ(lines_read().back(), R"({"cmd":"stop"})");
  EXPECT_TRUE(helpers_gone());
  EXPECT_EQ(answer_of(screen_stop(*app_)), Answer(std::string("null")));
  EXPECT_EQ(screen_events().size(), 4u);
}

struct FailCase {
  const char* name;
  const char* script;
  const char* answer;
};
class ShareStartFails : public ShareStart, public ::testing::WithParamInterface<FailCase> {};
// Every failure must come back within 2.5 s, so the helper's up-to-2-s wait runs off the caller's
// path. Nothing is posted. The only events are "starting" and the idle view after it, and the slot
// is free again for the next start.
TEST_P(ShareStartFails, NothingIsPostedAndTheHelperIsGone) {
  script(GetParam().script);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(start(), std::unexpected(std::string(GetParam().answer)));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2500ms);
  EXPECT_EQ(messages(), "0\n");
  EXPECT_TRUE(helpers_gone());
  const auto events = screen_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find(R"({"sharing":false,"starting":false,)"), std::string::npos);
  // The next start goes ahead.
  script(R"([{"emit":{"ev":"ready"}}])");
  EXPECT_TRUE(start());
}
// "cancelled_stays" ignores both the stop line and end of input, so only a kill ends it. The long
// sleeps keep the helper alive, so the answer comes from what it emitted and not from its exit.
// "no_object" sends a raw line that is not a JSON object, which reads like an error without a
// message. An exit before any event gives "helper_exit".
INSTANTIATE_TEST_SUITE_P(Table, ShareStartFails, ::testing::Values(
    FailCase{"cancelled", R"([{"emit":{"ev":"cancelled"}},{"exit":0}])", "cancelled"},
    FailCase{"cancelled_stays", R"([{"ignore_stop":true},{"ignore_eof":true},{"emit":{"ev":"cancelled"}}])", "cancelled"},
    FailCase{"error", R"([{"emit":{"ev":"error","msg":"sin imagen"}},{"sleep_ms":60000}])", "capture: sin imagen"},
    FailCase{"error_without_msg", R"([{"emit":{"ev":"error"}},{"sleep_ms":60000}])", "capture: ?"},
    FailCase{"no_object", R"([{"raw":"02000000046e756c6c"},{"sleep_ms":60000}])", "capture: ?"},
    FailCase{"exit_first", R"([{"exit":3}])", "capture: helper_exit"}),
    [](const auto& info) { return std::string(info.param.name); });

// The wait for the first event is cut to 1 s. The script emits nothing and waits for its input to
// close, so the start can only end by timing out.
TEST_F(ShareStart, ASilentHelperTimesOut) {
  call::Timings t;
  t.share_first_event = 1s;
  call::testing::set_timings(t);
  script(R"([{"wait":"eof"}])");
  EXPECT_EQ(start(), std::unexpected(std::string("capture: timeout")));
  EXPECT_TRUE(helpers_gone());
}

// The OS picks the port. The socket closes on return, which frees the port again for the host to
// take.
std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// Binding succeeds only when nothing still holds the port.
bool udp_port_free(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  s.open(boost::asio::ip::udp::v4());
  boost::system::error_code ec;
  s.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Binding to a known port lets the test check the host let it go. An empty text makes posting fail
// with the client's display text after the helper and host are already up. Cleanup runs off the
// caller's path, so the reaping is awaited. The helper's second line is stop, right after its
// bitrate line.
TEST_F(ShareStart, AFailedPostEndsTheHostAndStopsTheHelper) {
  const std::uint16_t port = free_udp_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  ::setenv("VOKRA_SCREEN_BIND", bind.c_str(), 1);
  EXPECT_EQ(start(""), std::unexpected(std::string("mensaje vacío")));
  EXPECT_TRUE(apptest::eventually([&] { return helpers_gone(); }));
  ASSERT_GE(lines_read().size(), 2u);
  EXPECT_EQ(lines_read()[1], R"({"cmd":"stop"})");
  EXPECT_TRUE(udp_port_free(port));
  std::string idle;
  write_share_view(idle, share_state());
  EXPECT_EQ(idle.substr(0, 34), R"({"sharing":false,"starting":false,)");
}

// Makes a thread start fail with EAGAIN. The answer is then the system's text alone. The message,
// already posted by then, is marked ended with the end text, and the helper is stopped.
TEST_F(ShareStart, APumpThatCannotStartEndsTheShare) {
  call::testing::fail_thread_start(EAGAIN, 1);
  EXPECT_EQ(start(), std::unexpected(std::string(std::strerror(EAGAIN))));
  EXPECT_EQ(client::testing::query_rows(*client_, "SELECT json_extract(screen,'$.state'), text FROM messages"),
            "ended|Terminado\n");
  EXPECT_TRUE(helpers_gone());
  EXPECT_EQ(lines_read().back(), R"({"cmd":"stop"})");
  std::string idle;
  write_share_view(idle, share_state());
  EXPECT_EQ(idle.substr(0, 34), R"({"sharing":false,"starting":false,)");
}

// Exactly one of two concurrent starts wins. The loser gets "already_sharing" and emits no event,
// so the count matches a single start.
TEST_F(ShareStart, TwoStartsAtOnceGiveOneShare) {
  const auto answers = apptest::twice_at_once([&] { return start(); });
  EXPECT_NE(answers[0].has_value(), answers[1].has_value());
  const Answer& lost = answers[0] ? answers[1] : answers[0];
  EXPECT_EQ(lost, std::unexpected(std::string("already_sharing")));
  EXPECT_EQ(screen_events().size(), 3u);
}

// The list is split on commas, and the trailing comma leaves an empty last entry that is kept.
TEST_F(ShareStart, AnnouncedAddressesComeFromTheTestSetting) {
  ::setenv("VOKRA_SCREEN_ANNOUNCE", "10.1.1.1:5,10.1.1.2:6,", 1);
  const Answer started = start();
  ASSERT_TRUE(started) << started.error();
  const std::string msg(json::Value::from_str(*started).value().find("msg")->as_string());
  EXPECT_EQ(column(msg, "json_extract(screen,'$.addrs')"), R"(["10.1.1.1:5","10.1.1.2:6",""])" "\n");
  answer_of(screen_stop(*app_));
  // Outside a data folder of its own the setting is not read.
  ::unsetenv("VOKRA_DATA");
  ::setenv("VOKRA_SCREEN_TEST", "1", 1);
  // Without VOKRA_DATA the announce setting is ignored, even with VOKRA_SCREEN_TEST set, so the
  // announced addresses don't appear.
  const Answer again = start();
  ASSERT_TRUE(again) << again.error();
  const std::string second(json::Value::from_str(*again).value().find("msg")->as_string());
  EXPECT_EQ(column(second, "json_extract(screen,'$.addrs')").find("10.1.1.1"), std::string::npos);
}

}  // namespace
}  // namespace screen
