// The viewer session against a raw host of the test's own: literal frames with lengths of the
// test's making, real QUIC on loopback.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "base/media_header.h"
#include "net/internet/relays.h"
#include "net/internet/testing/test_relay.h"
#include "screen/host/test_support.h"
#include "screen/relay/registration.h"
#include "screen/view/error_text.h"
#include "screen/view/tasks.h"
#include "screen/view/test_support.h"

namespace {

using namespace view_test;

// Bare message builders, so a test can send a bye and then a key and check that nothing after the
// bye reaches the host.
screen::wire::ViewerMsg wire_bye() { return {screen::wire::ViewerMsg::Bye{}}; }
screen::wire::ViewerMsg wire_key() { return {screen::wire::ViewerMsg::Key{}}; }

class ViewTest : public ViewFixture {};

TEST_F(ViewTest, NothingToDialFailsAtOnce) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    // The start time is taken so the test can show the failure comes promptly rather than after a
    // dial timeout.
    const auto start = Clock::now();
    // request({}) carries no addresses, so connect has nothing to dial.
    auto r = co_await screen::view::connect(io_.get_executor(), viewer_id_, request({}));
    EXPECT_LT(Clock::now() - start, 250ms);  // 50 ms alone; more under sanitizers beside other tests
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(text_of_error(r.error()), "failed sin direcciones"); }
    co_await host_.shut();
  }));
}

TEST_F(ViewTest, AnUpperCaseDeviceIsAWrongPeerOnTheDirectPath) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::vector<udp::endpoint> addrs(1, host_.mux->local_endpoint());
    auto req = request(std::move(addrs));
    // Upper-casing the device hex makes it differ from the host's key as written, so the direct
    // path reaches the host but rejects it as the wrong peer.
    for (auto& c : req.device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Spawned detached, so the host waits to greet while connect is awaited on the same context.
    asio::co_spawn(io_, host_.greet(""), asio::detached);
    auto r = co_await screen::view::connect(io_.get_executor(), viewer_id_, std::move(req));
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(text_of_error(r.error()), "wrong_peer"); }
    co_await host_.shut();
  }));
}

TEST_F(ViewTest, TheHostsAnswerToHello) {
  struct Case {
    std::string answer, result;
  };
  // Each case pairs the host's raw answer to hello with the expected outcome: a pong and the
  // non-JSON "finish" both count as an odd answer, a denial's reason passes through, and both
  // welcome texts give the same link.
  const std::vector<Case> cases = {
      {R"({"op":"pong","t":1,"s":2})", "failed respuesta rara"},
      {"finish", "failed respuesta rara"},
      {R"({"op":"denied","reason":"full"})", "denied full"},
      {R"({"op":"welcome","name":"Ana","view_only":true,"kbps":900})", "linked Ana 900"},
      {std::string(kWelcome), "linked Ana 900"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh io_context and RawHost, so coroutines and sockets left by one case
    // cannot reach the next; wind_up drains the context afterwards.
    asio::io_context io;
    RawHost host = RawHost::make(io, host_id_);
    ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(io, host.greet(c.answer), asio::detached);
      std::vector<udp::endpoint> addrs(1, host.mux->local_endpoint());
      auto r = co_await screen::view::connect(io.get_executor(), viewer_id_, request(std::move(addrs)));
      // Success and failure are folded into one string, so a single comparison covers every case.
      const std::string result = r ? "linked " + r->name + " " + std::to_string(r->kbps) : text_of_error(r.error());
      EXPECT_EQ(result, c.result) << c.answer;
      EXPECT_FALSE(host.got.empty());
      // Whatever the answer, the first frame the host received is the hello, written with op first
      // and then share, token, proto and app.
      if (!host.got.empty()) { EXPECT_EQ(host.got[0].second, R"({"op":"hello","share":"s1","token":"dG9r","proto":1,"app":"t"})"); }
      co_await end_session(r, host);
    }));
    wind_up(io);
  }
}

TEST_F(ViewTest, PingsComeOnScheduleAndPongsSetTheOffset) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto link = co_await welcomed();
    if (!link) co_return;
    EXPECT_EQ(link->name, "Ana");
    EXPECT_EQ(link->kbps, 900u);
    EXPECT_EQ(link->route, "direct");
    EXPECT_EQ(link->remote, host_.mux->local_endpoint());
    EXPECT_EQ(link->offset(), screen::view::kNoOffset);
    asio::co_spawn(io_, host_.listen(true), asio::detached);
    // 2.9 s covers the whole expected schedule: five gaps of 150 ms and then one of 2000 ms come
    // to 2750 ms after the first ping.
    co_await screen::relay::sleep_for(2900ms);
    EXPECT_NE(link->offset(), screen::view::kNoOffset);
    // Both clocks belong to one machine, so the offset, in microseconds, must stay within 2 ms.
    EXPECT_LT(std::abs(link->offset()), 2000);
    std::vector<Clock::time_point> pings;
    for (const auto& [at, text] : host_.got) {
      if (text.find(R"("op":"ping")") != std::string::npos) pings.push_back(at);
    }
    // Seven pings: the first six 150 ms apart, then the seventh after the longer 2 s gap.
    EXPECT_EQ(pings.size(), 7u);
    for (std::size_t i = 1; i < pings.size(); ++i) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pings[i] - pings[i - 1]).count();
      // The 40 ms tolerance absorbs timer and scheduling jitter.
      EXPECT_NEAR(gap, i < 6 ? 150 : 2000, 40) << i;
    }
    // After bye nothing more is written, and the stream ends.
    link->send(wire_bye());
    // This key comes after the bye and must never be written.
    link->send(wire_key());
    EXPECT_TRUE(co_await eventually([&] { return host_.control_ended; }, 1000ms));
    // The last frame the host saw is the bye, which shows the key was dropped.
    EXPECT_EQ(host_.got.back().second, R"({"op":"bye"})");
    co_await end_session(link, host_);
  }));
}

TEST_F(ViewTest, PacketsAndTheEndOfTheShare) {
  LogLines log("vokra_share::view");
  // Debug level is needed for the broken-frame line checked below to be logged at all.
  base::log::get("vokra_share::view")->set_level(spdlog::level::debug);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto link = co_await welcomed();
    if (!link) co_return;
    auto header = base::write_media_header({7, 0, true, 640, 480});
    std::vector<std::uint8_t> key_frame(header.begin(), header.end());
    key_frame[16] = 2;  // any non-zero key byte
    // Packets of 25 bytes carry an empty payload, so the header is 25 bytes long; 24 bytes is one
    // byte short, so this packet is logged and skipped, and the first event recv returns comes
    // from the key frame.
    co_await host_.packet(std::vector<std::uint8_t>(24, 0));
    co_await host_.packet(key_frame);
    auto ev = co_await link->recv();
    EXPECT_TRUE(ev && std::holds_alternative<LinkEvent::Packet>(ev->what));
    if (ev && std::holds_alternative<LinkEvent::Packet>(ev->what)) {
      const auto& p = std::get<LinkEvent::Packet>(ev->what).packet;
      EXPECT_EQ(p.header.seq, 7u);
      EXPECT_TRUE(p.header.key);
      EXPECT_TRUE(p.payload.empty());
    }
    EXPECT_TRUE(log.has("debug fotograma roto: cabecera corta"));
    // raw_frame builds the framed bytes directly, and the host writes them on its own control
    // stream.
    auto ended = raw_frame(R"({"op":"ended"})");
    (void)co_await host_.control->send.write(ended);
    ev = co_await link->recv();
    EXPECT_TRUE(ev && std::holds_alternative<LinkEvent::Ended>(ev->what));
    // The close reason given here comes back in the Closed event.
    host_.conn->close(0, "ended");
    ev = co_await link->recv();
    EXPECT_TRUE(ev && std::holds_alternative<LinkEvent::Closed>(ev->what));
    if (ev && std::holds_alternative<LinkEvent::Closed>(ev->what)) {
      EXPECT_EQ(std::get<LinkEvent::Closed>(ev->what).reason, "ended");
    }
    // After Closed, recv yields nothing more.
    ev = co_await link->recv();
    EXPECT_FALSE(ev);
    co_await end_session(link, host_);
  }));
}

// Letting the link go without a bye ends the session: the control stream is finished and no
// ping follows.
TEST_F(ViewTest, ReleasingTheLinkEndsTheSession) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto link = co_await welcomed();
    if (!link) co_return;
    // The host keeps reading the viewer's frames in the background, so control_ended and got can
    // be watched.
    asio::co_spawn(io_, host_.listen(false), asio::detached);
    co_await screen::relay::sleep_for(200ms);
    // Assigning an error destroys the held link without sending a bye.
    link = std::unexpected(ViewError{ViewError::WrongPeer{}});
    EXPECT_TRUE(co_await eventually([&] { return host_.control_ended; }, 1000ms));
    const auto frames = host_.got.size();
    // 2.2 s is longer than the 2000 ms ping gap, so any ping still scheduled would have added a
    // frame.
    co_await screen::relay::sleep_for(2200ms);
    EXPECT_EQ(host_.got.size(), frames);
    co_await host_.shut();
  }));
}

TEST_F(ViewTest, TwoAddressesOfOneHostGiveOneLink) {
  // A second RawHost with the same identity, so the peer check passes on both addresses.
  RawHost other = RawHost::make(io_, host_id_);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_.greet(std::string(kWelcome)), asio::detached);
    asio::co_spawn(io_, other.greet(std::string(kWelcome)), asio::detached);
    std::vector<udp::endpoint> addrs{host_.mux->local_endpoint(), other.mux->local_endpoint()};
    auto link = co_await screen::view::connect(io_.get_executor(), viewer_id_, request(std::move(addrs)));
    EXPECT_TRUE(link);
    // The winner holds the control stream; the loser's connection was closed before it had one.
    EXPECT_TRUE(co_await eventually([&] {
      // A losing host has a connection that is closed but never received a control stream.
      const auto lost = [](const RawHost& h) { return !h.control && h.conn && h.conn->close_info(); };
      return (host_.control && lost(other)) || (other.control && lost(host_));
    }));
    // The link's remote must be the address of whichever host won.
    if (link) { EXPECT_EQ(link->remote, host_.control ? host_.mux->local_endpoint() : other.mux->local_endpoint()); }
    // The link is dropped before the hosts are shut down.
    link = std::unexpected(ViewError{ViewError::WrongPeer{}});
    co_await host_.shut();
    co_await other.shut();
  }));
}

TEST_F(ViewTest, SilentAddressesGiveTheLastOnesTimeOut) {
  std::vector<std::shared_ptr<mux::Mux>> silent;
  std::vector<udp::endpoint> addrs;
  for (int i = 0; i < 3; ++i) {
    // Bare muxes that bind a loopback port but never answer.
    silent.push_back(*mux::Mux::bind(io_.get_executor(), ep("127.0.0.1:0")));
    addrs.push_back(silent.back()->local_endpoint());
  }
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto r = co_await screen::view::connect(io_.get_executor(), viewer_id_, request(addrs));
    EXPECT_FALSE(r);
    // The failure reports only the last silent address, with the no-answer text.
    if (!r) { EXPECT_EQ(text_of_error(r.error()), "failed " + text_of(addrs[2]) + ": sin respuesta"); }
    co_await host_.shut();
  }));
}

// The direct attempt meets a key whose hex is not the upper-case device; the relays' part
// decodes the device whatever its case and reaches the same host through a real test-relay.
TEST_F(ViewTest, AnUpperCaseDeviceIsReachedThroughTheRelay) {
  auto relay = internet::testing::TestRelay::start(internet::testing::TestRelay::Options{});
  ASSERT_TRUE(relay) << relay.error().display();
  internet::InternetConfig relays;
  // The relay list comes from the running test relay's own setting.
  relays.relays = internet::parse_relays((*relay)->setting(), std::nullopt);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    const std::string viewer_hex = screen::relay::hex_lower(viewer_id_.public_key);
    std::optional<screen::relay::RelayRegistration> reg;
    // Registers the host with the relay; the callback lists the viewer's lower-case hex as the one
    // peer to accept.
    reg.emplace(screen::relay::register_host(host_id_, host_.mux, relays,
                                             [viewer_hex] { return std::vector<std::string>{viewer_hex}; }));
    // Waits until the registration is online, so the relay path exists before connect runs.
    EXPECT_TRUE(co_await eventually([&] { return screen::relay::status(*reg)[0].state == "online"; }));
    asio::co_spawn(io_, host_.greet(std::string(kWelcome)), asio::detached);
    std::vector<udp::endpoint> addrs(1, host_.mux->local_endpoint());
    auto req = request(std::move(addrs));
    for (auto& c : req.device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // With relays set, connect can try the relay after the direct path rejects the peer.
    req.internet = relays;
    auto link = co_await screen::view::connect(io_.get_executor(), viewer_id_, std::move(req));
    EXPECT_TRUE(link) << (link ? "" : text_of_error(link.error()));
    if (link) {
      EXPECT_EQ(link->route, "relay");
      EXPECT_TRUE(link->relay_link);
      EXPECT_EQ(link->name, "Ana");
      asio::co_spawn(io_, host_.listen(false), asio::detached);
    }
    // Let go, the link keeps the relay's channel until its finished control stream is through
    // and the host has closed the connection.
    auto conn = link ? link->conn : nullptr;
    link = std::unexpected(ViewError{ViewError::WrongPeer{}});
    EXPECT_TRUE(co_await eventually([&] { return host_.control_ended; }, 1000ms));
    // The host closes the connection, which lets the released link give up the relay channel.
    if (host_.conn) host_.conn->close(0, "");
    EXPECT_TRUE(co_await eventually([&] { return conn && conn->close_info(); }, 1000ms));
    conn.reset();
    // The connection and the registration are dropped before the host shuts down.
    reg.reset();
    co_await host_.shut();
  }));
}

// Of the pongs, the one with the shortest round trip sets the offset, the later of two equal
// ones winning; a pong stamped after now has a round trip of 0; one whose offset does not fit
// in 64 bits leaves it as it was.
TEST_F(ViewTest, PongsSetTheOffsetByTheirRoundTrips) {
  // The viewer's wall clock in microseconds since 1970, the same unit as ping and pong stamps.
  const auto wall_us = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const auto pong = [](std::uint64_t t, std::uint64_t s) {
    return R"({"op":"pong","t":)" + std::to_string(t) + R"(,"s":)" + std::to_string(s) + "}";
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto link = co_await welcomed();
    if (!link) co_return;
    // One pong has s at the maximum and the other has t at the maximum; for neither can the offset
    // be computed in 64 bits.
    const auto overflowing = [&]() -> asio::awaitable<void> {
      const std::string huge_s = pong(0, kMax), huge_t = pong(kMax, 0);
      co_await host_.write(huge_s);
      co_await host_.write(huge_t);
    };
    co_await overflowing();
    co_await screen::relay::sleep_for(300ms);
    EXPECT_EQ(link->offset(), screen::view::kNoOffset);

    const std::uint64_t ahead = wall_us() + 10'000'000;  // 10 s in the viewer's future
    // With t and s both 10 s ahead, the round trip is 0 and s − (t + now)/2 comes to 10 − 5 = 5 s.
    std::string text = pong(ahead, ahead);
    co_await host_.write(text);
    EXPECT_TRUE(co_await eventually([&] { return link->offset() != screen::view::kNoOffset; }));
    EXPECT_NEAR(static_cast<double>(link->offset()), 5e6, 1e6);  // s − (t + now) / 2
    text = pong(ahead, ahead + 1'000'000'000'000);  // the same round trip, 0: it replaces
    co_await host_.write(text);
    // The new offset is about 1e12 plus 5e6 µs, so passing 9e11 proves the later pong replaced the
    // earlier one.
    EXPECT_TRUE(co_await eventually([&] { return link->offset() > 900'000'000'000; }));
    const auto kept = link->offset();
    // Stamped 1 ms in the past, this pong has a round trip of about 1 ms, longer than 0, so it
    // must not replace the offset.
    const std::uint64_t past = wall_us() - 1000;
    text = pong(past, past);  // a longer round trip
    co_await host_.write(text);
    co_await overflowing();  // t after now: a tie, but no offset
    co_await screen::relay::sleep_for(300ms);
    // Neither the longer round trip nor the overflowing tie changed the offset.
    EXPECT_EQ(link->offset(), kept);
    co_await end_session(link, host_);
  }));
}

TEST_F(ViewTest, APacketOfTheLimitArrivesAndOneByteMoreIsSkipped) {
  LogLines log("vokra_share::view");
  base::log::get("vokra_share::view")->set_level(spdlog::level::debug);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto link = co_await welcomed();
    if (!link) co_return;
    // The 0x5a filler fills the payload that follows the header.
    const auto packet = [](std::uint64_t seq, std::size_t size) {
      std::vector<std::uint8_t> bytes(size, 0x5a);
      base::write_media_header({seq, 0, false, 640, 480}, bytes);
      return bytes;
    };
    const std::pair<std::uint64_t, std::size_t> sent[] = {
        {1, screen::wire::kMaxPacket}, {2, screen::wire::kMaxPacket + 1}, {3, 25}};
    for (const auto& one : sent) {
      auto bytes = packet(one.first, one.second);
      co_await host_.packet(std::move(bytes));
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> got;
    // Only two events are read, because the oversized packet is skipped.
    for (int i = 0; i < 2; ++i) {
      auto ev = co_await link->recv();
      if (!ev || !std::holds_alternative<LinkEvent::Packet>(ev->what)) break;
      const auto& p = std::get<LinkEvent::Packet>(ev->what).packet;
      got.emplace_back(p.header.seq, p.payload.size());
    }
    // The payload is the size minus the 25-byte header: kMaxPacket − 25 for the first packet, 0
    // for the last.
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::size_t>>{{1, screen::wire::kMaxPacket - 25}, {3, 0}}));
    EXPECT_TRUE(log.has("debug fotograma roto: "));
    co_await end_session(link, host_);
  }));
}

// The session's ends seen by the real host: a link let go without a bye is a cut connection.
TEST_F(ViewTest, TheRealHostSeesAReleasedLinkAsACutConnection) {
  LogLines log("vokra_share::host");
  // Unlike RawHost, this fixture runs the real host.
  host_test::HostFixture h;
  ASSERT_TRUE(h.start(io_));
  // Only a viewer allowed by the host's permissions may join.
  h.perms.allow(screen::relay::hex_lower(viewer_id_.public_key), "Bea");
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::vector<udp::endpoint> addrs(1, ep("127.0.0.1:" + std::to_string(h.port())));
    auto req = request(std::move(addrs));
    // The device must be the real host's own key.
    req.device = screen::relay::hex_lower(h.host->identity.public_key);
    req.token = host_test::token_text();
    auto link = co_await screen::view::connect(io_.get_executor(), viewer_id_, std::move(req));
    EXPECT_TRUE(link) << (link ? "" : text_of_error(link.error()));
    if (!link) co_return;
    // Waits until the host lists the viewer, so the release below ends a session the host has
    // actually accepted.
    EXPECT_TRUE(co_await eventually([&] { return screen::host::viewers(*h.host).size() == 1; }));
    auto conn = link->conn;
    link = std::unexpected(ViewError{ViewError::WrongPeer{}});
    const auto released = Clock::now();
    EXPECT_TRUE(co_await eventually([&] { return !h.of<screen::host::HostEvent::Left>().empty(); }, 1000ms));
    // The host has to notice the release within one second.
    EXPECT_LT(Clock::now() - released, 1000ms);
    EXPECT_TRUE(log.has("conexión cortada"));
    // The host closed the connection: no ping can reach it any more.
    EXPECT_TRUE(co_await eventually([&] { return conn->close_info().has_value(); }, 1000ms));
    conn.reset();
    co_await h.finish();
    co_await host_.shut();
  }));
}

TEST(PingLoop, EndsAtItsNextPingOnceTheControlQueueCloses) {
  asio::io_context io;
  auto control = std::make_shared<screen::view::ControlQueue>();
  bool ended = false;
  // The completion handler sets ended whether the loop returns or throws.
  asio::co_spawn(io, screen::view::ping_loop(control), [&](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    // The loop queues a ping at once.
    auto first = co_await control->receive();
    EXPECT_TRUE(first && std::holds_alternative<screen::wire::ViewerMsg::Ping>(first->msg));
    control->close();  // what the control writer does after a bye
    EXPECT_TRUE(co_await eventually([&] { return ended; }, 1000ms));
  }));
}

TEST(PongOffset, WorkedOutWithoutOverflow) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // With s at the maximum, the offset cannot be computed in 64 bits.
  EXPECT_EQ(screen::view::pong_offset(kMax, 0, 1'700'000'000'000'000), std::nullopt);
  EXPECT_EQ(screen::view::pong_offset(0, kMax, 1'700'000'000'000'000), std::nullopt);
  // The arguments are s, t and now: 0 − (0 + 3)/2 = −1.5, which truncates to −1.
  EXPECT_EQ(screen::view::pong_offset(0, 0, 3), -1);  // toward zero
  // 1,000,500 − (1,000,000 + 1,000,200)/2 = 1,000,500 − 1,000,100 = 400.
  EXPECT_EQ(screen::view::pong_offset(1'000'500, 1'000'000, 1'000'200), 400);
}

TEST(ErrorText, AFailureBecomesDeniedWithItsFullText) {
  // A success stays a success.
  EXPECT_TRUE(screen::error_text(base::Result<void>{}));
  auto r = screen::error_text(base::fail(base::Error("x").with_cause(base::Error("y"))));
  ASSERT_FALSE(r);
  // The failure gets a "denied:" prefix, and its cause follows after ": ".
  EXPECT_EQ(r.error().display(), "denied:x: y");
  EXPECT_EQ(screen::error_text_2(base::fail(base::Error("x"))).error().display(), "denied:x");
}

}  // namespace
