// The tile socket with real clients on loopback: Beast's WebSocket client and bare TCP ones.
// A picture larger than the loopback buffers holds the sender in its write while the test
// publishes, which is how "before the sender runs" is made to happen.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <tuple>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "screen-helper/call/ws.h"
#include "screen-helper/testing/ws_client.h"

namespace call::ws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TilePicture picture(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
  // Packed I420 size is w·h·3/2: a 16×16 picture is 384 bytes, all set to fill.
  return TilePicture{std::vector<std::uint8_t>(std::size_t(w) * h * 3 / 2, fill), w, h};
}

// Far more than the loopback socket buffers hold.
TilePicture stalling_picture() { return TilePicture{std::vector<std::uint8_t>(32 << 20, 9), 4000, 4000}; }

// Starts a fresh server for each test and keeps its URL; port and path are parsed back out of it.
struct Served {
  TileServerPtr server;
  std::string url;
  Served() {
    auto s = start();
    EXPECT_TRUE(s);
    server = *s;
    url = ws::url(*server);
  }
  std::uint16_t port() const { return helper_testing::parse_ws_url(url)->port; }
  std::string path() const { return helper_testing::parse_ws_url(url)->path; }
  void wait_active(bool want) {
    // Polls every 5 ms for up to 1200 tries, about 6 s, and returns either way, so callers check
    // active afterwards.
    for (int i = 0; i < 1200 && active(*server) != want; ++i) std::this_thread::sleep_for(5ms);
  }
};

// A bare HTTP exchange: the whole answer until the server closes.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  asio::write(s, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    // Reads until any error, including eof when the server closes.
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    answer.append(buf, n);
  }
  return answer;
}

std::string upgrade(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST(CallWsTest, UrlHasAFreshRandomPath) {
  Served a, b;
  EXPECT_TRUE(std::regex_match(a.url, std::regex(R"(ws://127\.0\.0\.1:[0-9]+/[0-9a-f]{32})"))) << a.url;
  // Two servers started in one process must not share a path.
  EXPECT_NE(a.path(), b.path());
}

TEST(CallWsTest, WrongPathsGet404AndAQueryIsIgnored) {
  Served s;
  std::string wrong = s.path();
  // Index 5 is a hex digit of the path; flipping it keeps the length, so the byte comparison
  // rejects it, while "/" and path + "x" fail on length.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  for (const std::string& target : {std::string("/"), wrong, s.path() + "x"}) {
    const std::string answer = raw_exchange(s.port(), upgrade(target));
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
  }
  EXPECT_FALSE(active(*s.server));
  // A query string after the correct path still upgrades.
  helper_testing::WsClient client(s.url + "?x=1");
  EXPECT_TRUE(client.connect());
  s.wait_active(true);
  EXPECT_TRUE(active(*s.server));
}

TEST(CallWsTest, SilentConnectionIsClosedAfterThreeSeconds) {
  Served s;
  const auto started = Clock::now();
  // An empty request leaves the server's handshake read waiting until its 3 s receive limit, then
  // the connection closes with no answer.
  const std::string answer = raw_exchange(s.port(), "");
  const auto took = Clock::now() - started;
  EXPECT_EQ(answer, "");
  EXPECT_GE(took, 2500ms);
  EXPECT_LE(took, 3500ms);
}

TEST(CallWsTest, ConnectionsBeyondSixteenHandshakesAreClosedAtOnce) {
  Served s;
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < kMaxHandshakes; ++i) {
    // These sixteen silent connections hold every handshake slot for about 3 s; the 200 ms sleep
    // lets the accept thread count them all.
    silent.emplace_back(io).connect({asio::ip::address_v4::loopback(), s.port()});
  }
  std::this_thread::sleep_for(200ms);
  const auto started = Clock::now();
  // The seventeenth connection is closed right after accept, well before any handshake limit would
  // end it.
  EXPECT_EQ(raw_exchange(s.port(), ""), "");
  EXPECT_LT(Clock::now() - started, 1000ms);
}

TEST(CallWsTest, NothingIsKeptWhileNoClientIsServed) {
  Served s;
  // Both calls come before any client, while the server is inactive, so both are dropped and only
  // "late" must arrive.
  publish_tile(*s.server, 1, picture(16, 16, 1));
  broadcast_text(*s.server, "early");
  helper_testing::WsClient client(s.url);
  ASSERT_TRUE(client.connect());
  s.wait_active(true);
  broadcast_text(*s.server, "late");
  auto m = client.read(2000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(), "late");
  EXPECT_FALSE(client.read(200ms));
}

TEST(CallWsTest, ANewerClientReplacesTheCurrentOne) {
  Served s;
  helper_testing::WsClient first(s.url);
  ASSERT_TRUE(first.connect());
  s.wait_active(true);
  broadcast_text(*s.server, "one");
  ASSERT_TRUE(first.read(2000ms));
  helper_testing::WsClient second(s.url);
  ASSERT_TRUE(second.connect());
  // The second handshake makes the sender close the first client without a close frame, so the
  // first read ends rather than timing out.
  EXPECT_FALSE(first.read(3000ms));
  EXPECT_FALSE(first.timed_out());
  EXPECT_TRUE(first.ended_without_close());
  broadcast_text(*s.server, "two");
  auto m = second.read(2000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(), "two");
}

TEST(CallWsTest, AStalledSenderKeepsTheNewestPictureAndTheNewestTexts) {
  Served s;
  helper_testing::WsClient client(s.url);
  ASSERT_TRUE(client.connect());
  s.wait_active(true);
  // The 32 MiB frame overfills the loopback buffers, keeping the sender blocked in this write
  // while everything below is queued.
  publish_tile(*s.server, 0, stalling_picture());
  std::this_thread::sleep_for(300ms);  // the sender is now inside that write
  publish_tile(*s.server, 5, picture(640, 360, 1));
  publish_tile(*s.server, 5, picture(320, 180, 2));
  publish_tile(*s.server, 7, picture(16, 16, 3));
  publish_tile(*s.server, 3, picture(16, 16, 4));
  // Seventy texts plus the gone text are 71 appends against a queue that keeps 65, so texts 0 to 5
  // are dropped.
  for (int i = 0; i < 70; ++i) broadcast_text(*s.server, std::to_string(i));
  // Erases tile 7's pending picture, so only tiles 3 and 5 follow, and tile 5 carries its second
  // picture.
  tile_gone(*s.server, 7);

  auto big = client.read(5000ms);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->binary);
  EXPECT_EQ(big->bytes.size(), 7u + (32 << 20));
  // Width and height 4000 are 0x0FA0 in big-endian.
  EXPECT_EQ(std::vector<std::uint8_t>(big->bytes.begin(), big->bytes.begin() + 7),
            (std::vector<std::uint8_t>{1, 0, 0, 0x0F, 0xA0, 0x0F, 0xA0}));
  // 70 texts and the gone text: the 65 newest, in order.
  for (int i = 6; i < 71; ++i) {
    auto m = client.read(2000ms);
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->binary);
    EXPECT_EQ(m->text(), i < 70 ? std::to_string(i) : R"({"t":"gone","tile":7})");
  }
  // Pictures come after all texts, in ascending tile order from the map.
  for (auto [tile, w, h, fill] : {std::tuple{3, 16, 16, 4}, std::tuple{5, 320, 180, 2}}) {
    auto m = client.read(2000ms);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->binary);
    ASSERT_EQ(m->bytes.size(), 7u + std::size_t(w) * h * 3 / 2);
    EXPECT_EQ(std::vector<std::uint8_t>(m->bytes.begin(), m->bytes.begin() + 7),
              (std::vector<std::uint8_t>{1, 0, std::uint8_t(tile), std::uint8_t(w >> 8),
                                         std::uint8_t(w), std::uint8_t(h >> 8), std::uint8_t(h)}));
    EXPECT_EQ(m->bytes[7], fill);
  }
  EXPECT_FALSE(client.read(300ms));
  EXPECT_TRUE(client.timed_out());
}

TEST(CallWsTest, AClientThatStopsReadingIsDroppedAndTheServerTurnsInactive) {
  Served s;
  helper_testing::WsClient client(s.url);
  ASSERT_TRUE(client.connect());
  s.wait_active(true);
  const auto started = Clock::now();
  // The client never reads, so this write blocks until the 5 s send limit fails it; with no client
  // waiting, the server turns inactive.
  publish_tile(*s.server, 0, stalling_picture());
  s.wait_active(false);
  const auto took = Clock::now() - started;
  EXPECT_FALSE(active(*s.server));
  EXPECT_GE(took, 4500ms);
  // The drop comes from the 5 s stall timer; a loaded machine only ever adds to it.
  EXPECT_LE(took, 7000ms);
  publish_tile(*s.server, 1, picture(16, 16, 1));  // dropped while inactive
}

}  // namespace
}  // namespace call::ws
