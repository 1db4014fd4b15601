/*
 * Feeds helper events to on_helper_event and checks two things. It reads the call view from
 * snapshot and call_view_json, and it counts emits through a recording app. Covered are the field
 * each event changes, the cap on kept errors, the camera-off rule and how tiles decode.
 */
#include "app/call/helper_events.h"

#include <gtest/gtest.h>

#include "app/call/state.h"
#include "app/call/testing/recording_app.h"

namespace call {
namespace {

json::Value parse(std::string_view text) { return json::Value::from_str(text).value(); }

class HelperEvents : public ::testing::Test {
 protected:
  // Resets the shared call state so the next test starts idle.
  void TearDown() override { reset_idle(""); }
  std::shared_ptr<testing::EventLog> log_ = std::make_shared<testing::EventLog>();
  shell::AppHandle app_{log_};
};

TEST_F(HelperEvents, EachEventChangesItsFieldAndTellsOrNot) {
  struct Case {
    const char* event;
    const char* field;  // the view's key that changes
    const char* want;   // its value afterwards, compact
    int emits;
  };
  // Each row gives an event, the view key it should change, that key's value afterwards and the
  // number of emits. Malformed events, unknown names and stats never emit.
  const std::vector<Case> cases = {
      {R"({"ev":"ready","ws":"ws://127.0.0.1:9/x","encoder":"fake"})", "ws", R"("ws://127.0.0.1:9/x")", 1},
      {R"({"ev":"ready","ws":7})", "encoder", R"("")", 1},
      {R"({"ev":"devices","cams":[]})", "devices", R"({"cams":[],"ev":"devices"})", 1},
      {R"({"ev":"stats","fps":30})", "stats", R"({"ev":"stats","fps":30})", 0},
      {R"({"ev":"unknown"})", "stats", "null", 0},
      {R"({"ev":7})", "ws", R"("")", 0},
      {R"(["ev","ready"])", "ws", R"("")", 0},
      {"null", "ws", R"("")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // The state and the log are reset for each case, so each row is checked on its own.
    reset_idle("");
    log_->clear();
    on_helper_event(app_, parse(c.event));
    const json::Value view = parse(call_view_json(snapshot()));
    EXPECT_EQ(view.find(c.field)->to_string(), c.want);
    EXPECT_EQ(log_->names().size(), static_cast<std::size_t>(c.emits));
  }
}

TEST_F(HelperEvents, ErrorsKeepTheLastEightAndACameraErrorTurnsTheCameraOff) {
  {
    std::lock_guard lock(globals().state_mu);
    globals().state.me.cam = true;
    globals().state.me.mic = true;
  }
  // Nine errors against a cap of eight. n = 0 is dropped, leaving n = 1 to 8, and the last error's
  // "mic" leaves the microphone on.
  for (int i = 0; i < 9; ++i) {
    json::Value e = json::Value::object();
    e.set("ev", "error");
    e.set("n", i);
    e.set("what", i == 8 ? "mic" : "x");
    on_helper_event(app_, e);
  }
  CallView v = snapshot();
  ASSERT_EQ(v.errors.size(), 8u);
  EXPECT_EQ(v.errors.front().find("n")->to_string(), "1");
  EXPECT_EQ(v.errors.back().find("n")->to_string(), "8");
  EXPECT_TRUE(v.me.cam);
  EXPECT_TRUE(v.me.mic);
  on_helper_event(app_, parse(R"({"ev":"error","what":"cam"})"));
  v = snapshot();
  EXPECT_FALSE(v.me.cam);
  EXPECT_TRUE(v.me.mic);
  // The cam error also pushes out the oldest error, so the count stays 8.
  EXPECT_EQ(v.errors.size(), 8u);
  // Nine errors plus the camera error make ten events, and each one emits once.
  EXPECT_EQ(log_->names().size(), 10u);
}

TEST(HelperTile, DecodesParticipantAndTrack) {
  struct Case {
    const char* peer;
    std::uint16_t participant;
    std::uint8_t track;
  };
  // A negative number or a fraction is not a u64, and neither is a string, so each gives tile 0.
  // Also, 32771 sets bit 15 and decodes to (3, 1).
  for (const Case& c : std::vector<Case>{{"32771", 3, 1}, {"3", 3, 0}, {"-1", 0, 0}, {R"("x")", 0, 0},
                                         {"65539", 3, 0}, {"1.5", 0, 0}}) {
    SCOPED_TRACE(c.peer);
    const json::Value peer = parse(c.peer);
    EXPECT_EQ(decode_tile(&peer), std::make_pair(c.participant, c.track));
  }
  EXPECT_EQ(decode_tile(nullptr), std::make_pair(std::uint16_t{0}, std::uint8_t{0}));
  // Without a node nothing is asked and nothing told.
  auto log = std::make_shared<testing::EventLog>();
  on_helper_event(shell::AppHandle(log), parse(R"({"ev":"key_needed","peer":32771})"));
  EXPECT_TRUE(log->names().empty());
}

}  // namespace
}  // namespace call
