// build/bin/call-peer nodes registered at a test-relay on 127.0.0.1: a call carried by the
// relay's channel with relaying forced, and the relay status a node reports.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>

#include "net/internet/testing/test_relay.h"
#include "tools/call-peer/test_support.h"

namespace call_peer_test {
namespace {

using internet::testing::TestRelay;

// A UDP socket on 127.0.0.1 that only counts what reaches it.
struct Sink {
  // The socket is non-blocking, so received() stops as soon as the queue is empty instead of
  // waiting.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads that port back.
  Sink() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Sink() { ::close(fd); }
  // Each datagram is read once and counted until recv fails on an empty queue. Each call therefore
  // counts only what arrived since the last one.
  std::size_t received() {
    std::size_t count = 0;
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, 0) >= 0) ++count;
    return count;
  }
};

// Joins the relay's log into one block of text for failure messages.
std::string relay_log(const TestRelay& relay) {
  std::string out;
  for (const auto& l : relay.log()) out += l + "\n";
  return out;
}

// Each test gets its own relay, and the environment points the nodes at it.
class CallPeerRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    TestRelay::Options options;
    options.keep_log = true;
    auto r = TestRelay::start(options);
    ASSERT_TRUE(r) << r.error().display();
    relay = std::move(*r);
    ::setenv("VOKRA_DATA", ::testing::TempDir().c_str(), 1);
    ::setenv("VOKRA_SCREEN_RELAYS", relay->setting().c_str(), 1);
    ::setenv("VOKRA_SCREEN_STUN", "", 1);
    ::unsetenv("VOKRA_SCREEN_FORCE_RELAY");
  }
  // ASSERT cannot be used in a function that returns a value, so a failed start is reported by
  // EXPECT and returns nullptr. Callers then ASSERT that the result is non-null.
  std::unique_ptr<Child> peer(const IdentityFile& id, const IdentityFile& other, bool registered = true) {
    std::vector<std::string> args{"--bind", "127.0.0.1:0", "--admit", other.device + "=P"};
    if (registered) args.push_back("--register");
    auto p = start_call_peer(id, args);
    EXPECT_TRUE(p) << p.error().display();
    return p ? std::move(*p) : nullptr;
  }

  std::unique_ptr<TestRelay> relay;
  IdentityFile a_id{"a"}, b_id{"b"};
};

TEST_F(CallPeerRelay, AForcedRelayCarriesTheCall) {
  ::setenv("VOKRA_SCREEN_FORCE_RELAY", "1", 1);
  auto a = peer(a_id, b_id);
  auto b = peer(b_id, a_id);
  ASSERT_TRUE(a && b);
  // Asks again until A's first relay reports online.
  const auto online = ask_until(*a, "relays", R"("state":"online")");
  EXPECT_NE(online.find(R"({"relays":[{"url":")" + relay->url() + R"(","region":"custom","state":"online","public":)"),
            std::string::npos)
      << online;
  EXPECT_NE(online.find(R"("error":""}]})"), std::string::npos) << online;
  EXPECT_FALSE(ask_until(*b, "relays", R"("state":"online")").empty());

  // B's join names only the sink's port, so any direct attempt lands on a socket that never
  // answers.
  Sink sink;
  const auto at = std::chrono::steady_clock::now();
  b->write_line("join " + a_id.device + " 127.0.0.1:" + std::to_string(sink.port));
  EXPECT_FALSE(relay->wait_log(R"(\"t\":\"connect\")", 1s).empty()) << relay_log(*relay);
  // The relayed attempt must begin within 1 s of the join.
  EXPECT_LE(std::chrono::steady_clock::now() - at, 1s);
  EXPECT_FALSE(first_with(*b, R"({"join":"ok"})", 15s).empty()) << all_lines(*b) << relay_log(*relay);
  EXPECT_TRUE(lines_with(*a, R"("path":"relay"})", 1, 3s)) << all_lines(*a);
  EXPECT_TRUE(lines_with(*b, R"("path":"relay"})", 1, 1s)) << all_lines(*b);

  b->write_line("audio 50 10");
  b->write_line("video 0 30 30 30 4000");
  const std::uint16_t id = id_of(*a, b_id.device);
  const auto line = media_until(*a, id, [](const Media& m) { return m.audio >= 50 && m.video0 >= 30; });
  const Media m = media_of(line, id);
  // Datagrams through the relay may be dropped, but video0 must still arrive complete.
  EXPECT_GE(m.audio, 45u) << line;  // datagrams through the relay may be dropped
  EXPECT_EQ(m.video0, 30u) << line;
  EXPECT_EQ(m.bad, 0u) << line;
  // With relaying forced, nothing may reach the sink directly.
  EXPECT_EQ(sink.received(), 0u);
  a->write_line("quit");
  b->write_line("quit");
}

TEST_F(CallPeerRelay, TheRelayStatusListsEveryRelayInOrder) {
  // Port 1 on loopback refuses connections, while the pin is the real relay's.
  const std::string unreachable = "ws://127.0.0.1:1/marvoth/v1@" + relay->pin();
  ::setenv("VOKRA_SCREEN_RELAYS", (relay->setting() + "," + unreachable).c_str(), 1);
  // Each child reads the environment when it starts. A therefore keeps both relays, and the node
  // started after "off" has none.
  auto a = peer(a_id, b_id);
  ::setenv("VOKRA_SCREEN_RELAYS", "off", 1);
  auto none = peer(b_id, a_id);
  ASSERT_TRUE(a && none);
  // The unreachable relay fails at once, the reachable one comes online a moment later.
  const auto both = ask_until(*a, "relays", [](const std::string& l) {
    return l.find(R"("state":"error")") != std::string::npos && l.find(R"("state":"online")") != std::string::npos;
  });
  EXPECT_FALSE(both.empty()) << all_lines(*a);
  // The relays are listed in the order of the setting, so the reachable relay comes before the
  // unreachable one.
  EXPECT_LT(both.find(relay->url()), both.find("127.0.0.1:1/")) << both;
  none->write_line("relays");
  EXPECT_FALSE(first_with(*none, R"({"relays":[]})").empty()) << all_lines(*none);

  // A second registration replaces the first, whose relay session ends.
  const auto closed_before = [&] {
    // Counts the relay's closed events before the second registration.
    std::size_t n = 0;
    for (const auto& l : relay->log()) n += l.find(R"("ev":"closed")") != std::string::npos;
    return n;
  }();
  a->write_line("register");
  // Gives the replaced session one second to close.
  std::this_thread::sleep_for(1s);
  std::size_t closed_after = 0;
  for (const auto& l : relay->log()) closed_after += l.find(R"("ev":"closed")") != std::string::npos;
  EXPECT_GT(closed_after, closed_before) << relay_log(*relay);
  EXPECT_FALSE(ask_until(*a, "relays", R"("state":"online")").empty());
  a->write_line("quit");
  none->write_line("quit");
}

// The door's only address is answered by another node at once: the relayed attempt does not
// wait out its head start.
TEST_F(CallPeerRelay, AFastWrongPeerCutsTheRelaysHeadStartShort) {
  // other is not registered and admits B, so it answers B's dial at once.
  IdentityFile other_id("other");
  auto a = peer(a_id, b_id);
  auto b = peer(b_id, a_id);
  auto other = peer(other_id, b_id, false);
  ASSERT_TRUE(a && b && other);
  EXPECT_FALSE(ask_until(*a, "relays", R"("state":"online")").empty());
  const auto at = std::chrono::steady_clock::now();
  // Bound to 127.0.0.1, the other node announces the machine's addresses with its port.
  const std::string announced = ready_addrs(*other);
  const std::string first = announced.substr(0, announced.find(','));
  b->write_line("join " + a_id.device + " 127.0.0.1:" + first.substr(first.rfind(':') + 1));
  EXPECT_FALSE(relay->wait_log(R"(\"t\":\"connect\")", 1400ms).empty()) << relay_log(*relay);
  // The relay connect must come before 1400 ms, which is sooner than a full head start would
  // allow.
  EXPECT_LT(std::chrono::steady_clock::now() - at, 1400ms);
  EXPECT_FALSE(first_with(*b, R"({"join":"ok"})", 15s).empty()) << all_lines(*b) << relay_log(*relay);
  for (auto* p : {a.get(), b.get(), other.get()}) p->write_line("quit");
}

}  // namespace
}  // namespace call_peer_test
