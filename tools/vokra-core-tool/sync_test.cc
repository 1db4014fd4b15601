// `vokra-core-tool sync` over a data folder whose one space is enrolled at a test-anchor.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

#include "core/client/meta.h"
#include "core/client/session/testing/anchor_harness.h"
#include "core/spaces/registry.h"

namespace {

using namespace client::testing;
namespace fs = std::filesystem;

// A UDP relay on 127.0.0.1 between one client and `to`, holding every datagram `delay` in each
// direction, for a slow round trip on loopback.
class DelayProxy {
 public:
  DelayProxy(std::uint16_t to, std::chrono::milliseconds delay) : delay_(delay) {
    front_ = bound_socket();
    back_ = bound_socket();
    sockaddr_in a = loopback(to);
    ::connect(back_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&mine), &len);
    port_ = ntohs(mine.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayProxy() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool to_anchor;
    std::string bytes;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  void run() {
    std::deque<Held> held;  // due times only grow: one delay for every datagram
    sockaddr_in client{};
    bool have_client = false;
    char buf[65536];
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        const Held& h = held.front();
        if (h.to_anchor)
          ::send(back_, h.bytes.data(), h.bytes.size(), 0);
        else if (have_client)
          ::sendto(front_, h.bytes.data(), h.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&client), sizeof client);
        held.pop_front();
      }
      int wait = 20;
      if (!held.empty())
        wait = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count(),
            0, 20));
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, wait) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          client = from;
          have_client = true;
          held.push_back({std::chrono::steady_clock::now() + delay_, true, std::string(buf, n)});
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        if (n >= 0)
          held.push_back({std::chrono::steady_clock::now() + delay_, false, std::string(buf, n)});
      }
    }
  }

  std::chrono::milliseconds delay_;
  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A data folder of its own for each test, shared with the tool through VOKRA_DATA: the tool and
// the test must share the key protector's master key, which lives there.
class ToolSync : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp_folder(std::string("tool-sync-") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    data = root / "data";
    ::setenv("VOKRA_DATA", data.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  fs::path data;
};

TEST_F(ToolSync, ReportsEachSpaceOnlineWithItsCursorAndTimesOutWithoutAnchor) {
  std::string space;
  {
    AnchorProcess anchor;
    ASSERT_TRUE(anchor.ok());
    space = anchor.space();
    {
      auto reg = spaces::load(data, "test", "linux", "Vokra test");
      ASSERT_TRUE(reg) << reg.error().display();
      auto c = spaces::pending_or_create(**reg);
      ASSERT_TRUE(c) << c.error().display();
      ASSERT_FALSE(enroll_client(anchor, **c, "ana", "admin").empty());
      ASSERT_TRUE(spaces::adopt_pending(**reg, space));
    }
    // One event at the anchor, so that the cursor moves past 0.
    auto added = anchor.command({{"cmd", "add_device"}, {"name", "fantasma"}, {"role", "member"}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    auto r = run_tool(data, "sync --timeout 30");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(space + " online cursor=", 0), 0u) << r.out;
    EXPECT_FALSE(anchor.wait_for([](const Json& j) {
                          return j.value("ev", "") == "close" && j.value("reason", "") == "bye";
                        },
                        5s)
                     .is_null());
  }
  auto r = run_tool(data, "sync --timeout 2");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "timeout\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run_tool(data, "sync --timeout x").code, 2);
}

// Closing outlasts the tool's wait once each datagram takes 150 ms: the process must still let
// go of every connection object and exit 0 (a leak report fails it in the sanitized build).
TEST_F(ToolSync, ExitsCleanlyWhenClosingOutlastsItsWait) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  DelayProxy proxy(anchor.port(), 150ms);
  {
    auto e = enroll_in_data(anchor, data, "ana", "member");
    ASSERT_TRUE(e.client);
    put_meta(*e.client, client::kMetaAnchorAddrs, Json::array({proxy.addr()}).dump());
  }
  auto r = run_tool(data, "sync --timeout 60");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(anchor.space() + " online cursor=", 0), 0u) << r.out;
}

// An administrator's first session ends before the anchor answers the push of the default
// channel; the sessions after it must not create a second one.
TEST_F(ToolSync, OneDefaultChannelWhenTheFirstSessionEndsBeforeItIsAccepted) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  fs::path store;
  {
    auto e = enroll_in_data(anchor, data, "ana", "admin");
    ASSERT_TRUE(e.client);
    store = e.folder / "vokra.db";
  }
  ASSERT_TRUE(anchor.command({{"cmd", "fault"}, {"name", "push-silent"}}).value("ok", false));
  // The channel's creation is queued once the history is stored; wait for it to be pushed.
  auto first = run_tool(data, "sync --timeout 30");
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(eventually(
      [&] {
        if (sqlite(store, "SELECT count(*) FROM events WHERE kind='channel.create'") != "0")
          return true;
        (void)run_tool(data, "sync --timeout 30");
        return false;
      },
      30s));
  ASSERT_TRUE(
      anchor.command({{"cmd", "fault"}, {"name", "push-silent"}, {"on", false}}).value("ok", false));
  const std::string general =
      "SELECT count(*) FROM channels WHERE json_extract(json,'$.name')='general'";
  EXPECT_TRUE(eventually(
      [&] {
        EXPECT_EQ(run_tool(data, "sync --timeout 30").code, 0);
        return sqlite(store, general) == "1";
      },
      30s));
  // Later sessions leave it at one, at the device and at the anchor.
  EXPECT_EQ(run_tool(data, "sync --timeout 30").code, 0);
  EXPECT_EQ(sqlite(store, general), "1");
  EXPECT_EQ(sqlite(store, "SELECT count(*) FROM events WHERE kind='channel.create'"), "1");
}

}  // namespace
