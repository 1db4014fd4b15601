// The call preview through dispatch, on the scripted helper of tools/fake-helper.
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "app/call/helper.h"
#include "app/call/state.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands/testing_dispatch.h"

namespace {

class PreviewRows : public apptest::DispatchTest {
 protected:
  // Points helper launches at the scripted fake binary, logging to the temp folder. reset_idle
  // clears the process-wide call state left by earlier tests.
  PreviewRows() {
    ::setenv("VOKRA_SCREEN_BIN", VOKRA_FAKE_HELPER, 1);
    ::setenv("FAKE_HELPER_LOG", (dir_.path() / "helper.log").c_str(), 1);
    ::setenv("VOKRA_DATA", dir_.path().c_str(), 1);
    call::reset_idle("");
  }
  // Unsets the variables so later tests do not inherit the fake helper.
  ~PreviewRows() override {
    call::reset_idle("");
    for (const char* v : {"VOKRA_SCREEN_BIN", "FAKE_HELPER_LOG", "VOKRA_DATA"}) ::unsetenv(v);
  }
  // Cancels any preview so no helper process outlives the test.
  void TearDown() override { call("call_cancel_preview", "{}"); }

  std::string preview(const std::string& media) {
    return said("call_preview", R"({"space":"s1","channel":"c1","media":")" + media + R"("})");
  }
  std::size_t call_events() {
    std::size_t n = 0;
    // Counts only the emitted events named "call".
    for (const auto& [name, data] : host_->emitted()) n += name == "call";
    return n;
  }
  // The kind-2 records the helper read, in order.
  std::vector<std::string> commands_read() {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "helper.log");
    for (std::string line; std::getline(in, line);) {
      // value() throws on a line that is not JSON, failing the test. Lines without a "json" member
      // are skipped.
      auto v = json::Value::from_str(line).value();
      if (const json::Value* j = v.find("json")) out.push_back(j->to_string());
    }
    return out;
  }
  // Writes the shared call state under its mutex and names a caller, so ringing_in can be checked
  // for keeping it.
  static void set_phase(std::string_view phase) {
    std::lock_guard lock(call::globals().state_mu);
    call::globals().state.phase = std::string(phase);
    call::globals().state.caller = "dev-x";
  }
};

TEST_F(PreviewRows, PreviewSwitchesTheCameraAndCancelStopsTheHelper) {
  const std::string video = preview("video");
  ASSERT_TRUE(video.ends_with(" ok")) << video;
  EXPECT_NE(video.find(R"("phase":"preview","space":"s1","channel":"c1")"), std::string::npos) << video;
  EXPECT_NE(video.find(R"("me":{"mic":true,"cam":true,"hand":null,"screen":false})"), std::string::npos);
  auto helper = call::media_helper();
  ASSERT_TRUE(helper);

  const std::string audio = preview("audio");
  EXPECT_NE(audio.find(R"("me":{"mic":true,"cam":false,"hand":null,"screen":false})"), std::string::npos)
      << audio;
  // The second preview only switches the camera off; the media recorded by the first one stays.
  EXPECT_NE(audio.find(R"("media":"video")"), std::string::npos) << "the first preview's media stays";
  EXPECT_EQ(call::media_helper(), helper);
  // Keeps the pid and drops this reference to the helper, so the /proc check below can confirm the
  // process is gone after cancel.
  const int pid = helper->child->child.pid();
  helper.reset();

  EXPECT_EQ(said("call_cancel_preview", "{}"), "null ok");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  const call::CallView v = call::snapshot();
  EXPECT_EQ(v.phase, "idle");
  EXPECT_EQ(v.last_end, "");
  // The helper read camera on, camera off, then stop, in that order.
  EXPECT_EQ(commands_read(), (std::vector<std::string>{R"({"cmd":"cam","on":true})", R"({"cmd":"cam","on":false})",
                                                       R"({"cmd":"stop"})"}));
  // Nothing to cancel: still null.
  EXPECT_EQ(said("call_cancel_preview", "{}"), "null ok");
}

TEST_F(PreviewRows, AMissingHelperLeavesTheCallIdleWithThePreviewsSpace) {
  ::setenv("VOKRA_SCREEN_BIN", "/nonexistent", 1);
  // Launching fails, yet the call state keeps the preview's space, and one call event is emitted.
  EXPECT_EQ(preview("video"), "no_helper err");
  const call::CallView v = call::snapshot();
  EXPECT_EQ(v.phase, "idle");
  EXPECT_EQ(v.space, "s1");
  EXPECT_EQ(call_events(), 1u);
}

TEST_F(PreviewRows, OnlyIdleAPreviewOrAnIncomingRingMayPreview) {
  // During an active call or an outgoing ring, preview answers busy, and no helper is started.
  for (std::string_view phase : {call::kPhaseInCall, call::kPhaseRingingOut}) {
    SCOPED_TRACE(phase);
    set_phase(phase);
    EXPECT_EQ(preview("video"), "busy err");
    EXPECT_EQ(call::snapshot().phase, phase);
    EXPECT_FALSE(call::media_helper());
  }
  set_phase(call::kPhaseRingingIn);
  const std::string ringing = preview("audio");
  ASSERT_TRUE(ringing.ends_with(" ok")) << ringing;
  const call::CallView v = call::snapshot();
  EXPECT_EQ(v.phase, "ringing_in");
  EXPECT_EQ(v.caller, "dev-x");
  EXPECT_TRUE(call::media_helper());
  // Not a preview: cancelling leaves the ringing call's helper alone.
  EXPECT_EQ(said("call_cancel_preview", "{}"), "null ok");
  EXPECT_TRUE(call::media_helper());
  boost::asio::io_context io;
  boost::asio::co_spawn(io, call::stop_helper(), boost::asio::detached);
  io.run();
}

}  // namespace
