// The session against an address that swallows every datagram: the pauses between attempts
// grow 300, 600, 1200, 2400, 3000 ms past each 2.5 s handshake limit, the state turns offline
// from the third attempt, and the sixth failure in a row rebinds the socket.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/client/meta.h"
#include "core/client/session/session.h"
#include "core/client/session/testing/anchor_harness.h"

namespace client {
namespace {

using namespace client::testing;
using udp = boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

// One QUIC connection attempt as seen by the silent peer: the destination connection id of its
// Initial packets, when its first datagram came, from which port, and the device's state then.
struct Attempt {
  std::string dcid;
  Clock::time_point at;
  std::uint16_t port = 0;
  ConnectionState state = ConnectionState::not_joined;
};

class SilentPeer {
 public:
  explicit SilentPeer(std::function<ConnectionState()> state)
      : state_(std::move(state)), sock_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }
  std::vector<Attempt> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  void loop() {
    std::array<std::uint8_t, 2048> buf{};
    while (!stop_) {
      pollfd p{sock_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = sock_.receive_from(boost::asio::buffer(buf), from, 0, ec);
      // A long header: flags, version (4), DCID length, DCID.
      if (ec || n < 7 || !(buf[0] & 0x80) || 6 + std::size_t{buf[5]} > n) continue;
      const std::string dcid(reinterpret_cast<const char*>(&buf[6]), buf[5]);
      std::lock_guard lock(mu_);
      if (std::any_of(attempts_.begin(), attempts_.end(), [&](const Attempt& a) { return a.dcid == dcid; }))
        continue;
      attempts_.push_back({dcid, Clock::now(), from.port(), state_()});
    }
  }

  std::function<ConnectionState()> state_;
  boost::asio::io_context io_;
  udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Attempt> attempts_;
  std::thread thread_;
};

TEST(SessionBackoff, AttemptsBackOffTurnOfflineAndRebindAfterTheSixthFailure) {
  const auto root = temp_folder("session-backoff");
  ClientLog log;
  Enrolled dev;
  {
    AnchorProcess anchor;
    ASSERT_TRUE(anchor.ok());
    dev = enroll(anchor, root / "a", "ana");
  }
  ASSERT_TRUE(dev.client);
  auto c = dev.client;
  SilentPeer peer([c] { return connection_state(*c); });
  put_meta(*c, kMetaAnchorAddrs, Json::array({peer.addr()}).dump());
  {
    Runtime rt;
    start_session(rt, c);
    ASSERT_TRUE(eventually([&] { return peer.attempts().size() >= 7; }, 60s))
        << peer.attempts().size() << " attempts";
    stop_client(rt, *c);
  }
  const auto attempts = peer.attempts();
  const int pauses[] = {300, 600, 1200, 2400, 3000, 3000};
  for (std::size_t i = 0; i + 1 < 7; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1].at - attempts[i].at);
    EXPECT_NEAR(gap.count(), 2500 + pauses[i], 200) << "between attempts " << i + 1 << " and " << i + 2;
  }
  for (std::size_t i = 0; i < 7; ++i)
    EXPECT_EQ(attempts[i].state, i < 2 ? ConnectionState::connecting : ConnectionState::offline)
        << "attempt " << i + 1;
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(attempts[i].port, attempts[0].port) << "attempt " << i + 1;
  EXPECT_NE(attempts[6].port, attempts[0].port);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace client
