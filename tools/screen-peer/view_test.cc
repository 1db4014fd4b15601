// build/bin/screen-peer view against build/bin/screen-peer raw-host on 127.0.0.1: the viewer's
// lines and commands, the raw host's commands, and how each side sees the other go.
#include <algorithm>
#include <cstdlib>

#include "tools/screen-peer/test_support.h"

namespace peer_test {
namespace {

// Each test gets its own raw-host child bound to port 0 on loopback; the port it actually got is
// read from its first line and kept in addr_, which every viewer is given with --addr.
class ScreenPeerView : public ::testing::Test {
 protected:
  // Set before start_peer so the child inherits them; with relays off and no STUN servers the
  // first test expects the route to come out as direct.
  void SetUp() override {
    ::setenv("VOKRA_SCREEN_TEST", "1", 1);
    ::setenv("VOKRA_SCREEN_RELAYS", "off", 1);
    ::setenv("VOKRA_SCREEN_STUN", "", 1);
    auto h = start_peer({"raw-host", "--identity", host_id_.path, "--bind", "127.0.0.1:0"});
    ASSERT_TRUE(h) << h.error().display();
    host_ = std::move(*h);
    // The ready line is the host's first output, a JSON object whose ready.port holds the port the
    // system chose; without it no viewer could find the host.
    const auto ready = parsed(host_->first_line());
    ASSERT_TRUE(ready.find("ready")) << host_->first_line();
    addr_ = "127.0.0.1:" + std::to_string(ready.find("ready")->find("port")->as_number().u64());
  }
  void TearDown() override {
    // Guarded because SetUp can fail before host_ is set.
    if (host_) host_->write_line("quit");
  }
  // The share, token and app passed here come back verbatim in the host's joined line that the
  // first test compares.
  std::vector<std::string> view_args(const IdentityFile& viewer, const std::string& device) const {
    return {"view", "--identity", viewer.path, "--device", device, "--share", "s1", "--token", "dG9r",
            "--addr", addr_, "--app", "t"};
  }
  // On failure this records a non-fatal failure and returns null, so callers follow it with
  // ASSERT_TRUE.
  std::unique_ptr<Child> view(const IdentityFile& viewer) {
    auto v = start_peer(view_args(viewer, host_id_.device));
    EXPECT_TRUE(v) << v.error().display();
    return v ? std::move(*v) : nullptr;
  }

  IdentityFile host_id_{"raw-host"};
  IdentityFile viewer_id_{"viewer"};
  std::unique_ptr<Child> host_;
  std::string addr_;
};

TEST_F(ScreenPeerView, ASessionFromHelloToTheHostsClose) {
  auto v = view(viewer_id_);
  ASSERT_TRUE(v);
  // Compared as a whole string, so remote must equal addr_ exactly as SetUp built it.
  EXPECT_EQ(first_with(*v, R"({"connected")"),
            R"({"connected":{"route":"direct","remote":")" + addr_ + R"(","name":"raw","kbps":3000}})");
  EXPECT_EQ(first_with(*host_, "joined"), R"({"joined":{"op":"hello","share":"s1","token":"dG9r","proto":1,"app":"t"}})");

  // Two of the four frames start with 1, matching keys:2 in the tally below, and they get sequence
  // numbers 1 to 4 in order.
  for (const char* f : {"frame 1 1000", "frame 0 20", "frame 0 5000", "frame 1 30000"}) host_->write_line(f);
  EXPECT_FALSE(first_with(*v, R"({"packets":4,"keys":2,"bad":0,"first_seq":1,"last_seq":4})").empty());

  // The pongs of the first 750 ms have set the offset, near 0 between two clocks of one machine.
  std::this_thread::sleep_for(1s);
  const auto offset = parsed(ask_until(*v, "offset", R"({"offset":)"));
  ASSERT_TRUE(offset.find("offset") && offset.find("offset")->is_number()) << "no offset";
  // Only the magnitude is checked, in either direction, so a small negative offset passes too.
  EXPECT_LT(std::abs(offset.find("offset")->as_number().as_double()), 20000.0);

  // A null latency is passed through as JSON null, and an fps of 30 comes back written as 30.0, as
  // the host's got lines show.
  v->write_line("report 5 12.5 0 30");
  v->write_line("report 6 null 2 29.5");
  v->write_line("key");
  EXPECT_FALSE(first_with(*host_, R"({"got":"{\"op\":\"report\",\"seq\":5,\"lat_ms\":12.5,\"queue\":0,\"fps\":30.0}"})")
                   .empty());
  EXPECT_FALSE(first_with(*host_, R"({"got":"{\"op\":\"report\",\"seq\":6,\"lat_ms\":null,\"queue\":2,\"fps\":29.5}"})")
                   .empty());
  EXPECT_FALSE(first_with(*host_, R"({"got":"{\"op\":\"key\"}"})").empty());

  host_->write_line("paused on");
  EXPECT_FALSE(first_with(*v, R"({"paused":true})").empty());
  host_->write_line("paused off");
  EXPECT_FALSE(first_with(*v, R"({"paused":false})").empty());
  host_->write_line("ended");
  EXPECT_FALSE(first_with(*v, R"({"ended":true})").empty());
  // One close gives two views: the viewer reports the reason it was sent, while the host logs its
  // own side as closed locally.
  host_->write_line("close 0 ended");
  EXPECT_FALSE(first_with(*v, R"({"closed":"ended"})").empty());
  EXPECT_FALSE(first_with(*host_, R"({"left":"closed locally")").empty());
  // A last count follows the link's end.
  std::this_thread::sleep_for(300ms);
  const auto lines = v->lines();
  // The search for the tally starts at the closed line, so it passes only if a tally is printed
  // after the close.
  const auto closed = std::find(lines.begin(), lines.end(), R"({"closed":"ended"})");
  EXPECT_NE(std::find(closed, lines.end(), R"({"packets":4,"keys":2,"bad":0,"first_seq":1,"last_seq":4})"), lines.end());
  v->write_line("quit");
}

// The control stream finished without a bye: the raw host lets the viewer go, as the real host
// does, and the next viewer is welcomed; a viewer while one is connected is refused.
TEST_F(ScreenPeerView, ReleaseByeAndARefusedSecondViewer) {
  auto first = view(viewer_id_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first_with(*first, R"({"connected")").empty());
  EXPECT_FALSE(first_with(*host_, "joined").empty());
  first->write_line("release");
  EXPECT_FALSE(first_with(*host_, R"({"left":)").empty());
  // No bye may reach the host within 100 ms: release ends the control stream without sending one.
  EXPECT_TRUE(first_with(*host_, R"(\"op\":\"bye\")", 100ms).empty());

  IdentityFile other("other");
  auto second = view(other);
  ASSERT_TRUE(second);
  EXPECT_FALSE(first_with(*second, R"({"connected")").empty());

  std::string cmd;
  // Each argument is wrapped in single quotes for the shell; this third viewer reuses the first
  // identity while the second is connected and must print denied full and exit with 1.
  for (const auto& a : view_args(viewer_id_, host_id_.device)) cmd += " '" + a + "'";
  int code = -1;
  EXPECT_NE(output_of(program() + cmd + " </dev/null 2>/dev/null", &code).find(R"({"denied":"full"})"),
            std::string::npos);
  EXPECT_EQ(code, 1);

  second->write_line("bye");
  EXPECT_FALSE(first_with(*host_, R"({"got":"{\"op\":\"bye\"}"})").empty());
  // Two left lines in all: one for the released first viewer and one for the second after its bye.
  EXPECT_TRUE(lines_with(*host_, R"({"left":)", 2));
  first->write_line("quit");
  second->write_line("quit");
}

TEST_F(ScreenPeerView, FailuresEndTheViewerWithOne) {
  std::string upper = host_id_.device;
  // The same device id in upper case; the viewer must treat it as a different peer and report
  // wrong_peer.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The second case omits --addr; each case must print exactly that one line and exit with 1.
  const std::vector<Case> cases = {
      {view_args(viewer_id_, upper), R"({"wrong_peer":true})"},
      {{"view", "--identity", viewer_id_.path, "--device", host_id_.device, "--share", "s1", "--token", "x"},
       R"({"failed":"sin direcciones"})"},
  };
  for (const auto& c : cases) {
    std::string cmd;
    for (const auto& a : c.args) cmd += " '" + a + "'";
    int code = -1;
    const auto out = output_of(program() + cmd + " </dev/null 2>/dev/null", &code);
    EXPECT_EQ(out, c.line + "\n");
    EXPECT_EQ(code, 1) << c.line;
  }
}

// A silent host sends nothing more, not even a close: the viewer meets its idle timeout.
TEST_F(ScreenPeerView, ASilentHostTimesTheViewerOut) {
  auto v = view(viewer_id_);
  ASSERT_TRUE(v);
  EXPECT_FALSE(first_with(*v, R"({"connected")").empty());
  host_->write_line("silent");
  // The silent host sends no close, so the viewer's closed line can only come from its idle
  // timeout; up to 15 s is allowed for it.
  EXPECT_FALSE(first_with(*v, R"({"closed":)", 15s).empty());
  v->write_line("quit");
}

}  // namespace
}  // namespace peer_test
