// The viewer session against a raw host of the test's own: literal frames with lengths of the
// test's making, real QUIC on loopback.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "base/media_header.h"
#include "screen/relay/candidates.h"
#include "screen/relay/timings.h"
#include "screen/relay/test_support.h"
#include "screen/view/error_text.h"
#include "screen/view/link.h"
#include "screen/view/tasks.h"

namespace {

using namespace relay_test;
using screen::view::LinkEvent;
using screen::view::ViewError;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> raw_frame(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

asio::awaitable<std::optional<std::string>> read_raw(quic::RecvStream& in) {
  std::array<std::uint8_t, 4> len{};
  auto n = co_await in.read_exact(len);
  if (!n || *n != len.size()) co_return std::nullopt;
  std::vector<std::uint8_t> body((std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
  auto m = co_await in.read_exact(body);
  if (!m || *m != body.size()) co_return std::nullopt;
  co_return std::string(body.begin(), body.end());
}

// One connection at a time; the control stream's frames the viewer sent, with their times.
struct RawHost {
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> conn;
  std::optional<quic::BiStream> control;
  std::vector<std::pair<Clock::time_point, std::string>> got;
  bool control_ended = false;

  static RawHost make(asio::io_context& io, const identity::Identity& id) {
    RawHost h;
    h.mux = *mux::Mux::bind(io.get_executor(), ep("127.0.0.1:0"));
    auto cfg = transport::server_config(id, "vokra-screen/1", {}, {std::chrono::seconds(30)}, {8, 65536, 65536});
    h.endpoint = *transport::make_endpoint(h.mux, std::move(*cfg));
    return h;
  }
  // Accepts the viewer and its control stream, reads the hello and writes `answer` (if any).
  asio::awaitable<void> greet(std::string answer) {
    auto in = co_await endpoint->accept();
    if (!in) co_return;
    auto c = co_await in->accept();
    if (!c) co_return;
    conn = *c;
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    control.emplace(std::move(*bi));
    if (auto hello = co_await read_raw(control->recv)) got.emplace_back(Clock::now(), *hello);
    if (answer == "finish") {
      (void)co_await control->send.finish();
    } else if (!answer.empty()) {
      auto f = raw_frame(answer);
      (void)co_await control->send.write(f);
    }
  }
  // Keeps reading the viewer's frames, answering pings with pongs when `pong`.
  asio::awaitable<void> listen(bool pong) {
    for (;;) {
      auto f = co_await read_raw(control->recv);
      if (!f) break;
      got.emplace_back(Clock::now(), *f);
      if (pong && f->find(R"("op":"ping")") != std::string::npos) {
        const auto t = f->substr(f->find(R"("t":)") + 4);
        const std::string t_digits = t.substr(0, t.find_first_not_of("0123456789"));
        auto frame = raw_frame(R"({"op":"pong","t":)" + t_digits + R"(,"s":)" + t_digits + "}");
        (void)co_await control->send.write(frame);
      }
    }
    control_ended = true;
  }
  asio::awaitable<void> packet(std::vector<std::uint8_t> bytes) {
    auto s = co_await conn->open_uni();
    if (!s) co_return;
    (void)co_await s->write(bytes);
    (void)co_await s->finish();
  }
  asio::awaitable<void> shut() {
    conn.reset();
    control.reset();
    using namespace asio::experimental::awaitable_operators;
    endpoint->close(0, "");
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(3));
    co_await (endpoint->wait_idle() || limit.async_wait(asio::use_awaitable));
    endpoint.reset();
  }
};

std::string text_of_error(const ViewError& e) {
  if (const auto* f = std::get_if<ViewError::Failed>(&e.why)) return "failed " + f->text;
  if (const auto* d = std::get_if<ViewError::Denied>(&e.why)) return "denied " + d->reason;
  return "wrong_peer";
}

screen::wire::ViewerMsg wire_bye() { return {screen::wire::ViewerMsg::Bye{}}; }
screen::wire::ViewerMsg wire_key() { return {screen::wire::ViewerMsg::Key{}}; }

constexpr std::string_view kWelcome = R"({"op":"welcome","name":"Ana","view_only":false,"kbps":900})";

class ViewTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  identity::Identity viewer_id_ = new_identity();
  identity::Identity host_id_ = new_identity();
  RawHost host_ = RawHost::make(io_, host_id_);

  screen::ViewRequest request(std::vector<udp::endpoint> addrs) {
    auto r = screen::relay_request(std::move(addrs), screen::relay::hex_lower(host_id_.public_key), "s1", "dG9r");
    r.app = "t";
    r.direct_timeout = 500ms;
    return r;
  }
  asio::awaitable<std::expected<screen::view::ViewLink, ViewError>> connect_to_host() {
    std::vector<udp::endpoint> addrs(1, host_.mux->local_endpoint());
    co_return co_await screen::view::connect(io_.get_executor(), viewer_id_, request(std::move(addrs)));
  }
};

TEST_F(ViewTest, NothingToDialFailsAtOnce) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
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
    for (auto& c : req.device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    asio::co_spawn(io_, host_.greet(""), asio::detached);
    auto r = co_await screen::view::connect(io_.get_executor(), viewer_id_, std::move(req));
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(text_of_error(r.error()), "wrong_peer"); }
    co_await screen::relay::sleep_for(300ms);  // the viewer's endpoint winds down
    co_await host_.shut();
  }));
}

TEST_F(ViewTest, TheHostsAnswerToHello) {
  struct Case {
    std::string answer, result;
  };
  const std::vector<Case> cases = {
      {R"({"op":"pong","t":1,"s":2})", "failed respuesta rara"},
      {"finish", "failed respuesta rara"},
      {R"({"op":"denied","reason":"full"})", "denied full"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RawHost host = RawHost::make(io, host_id_);
    ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(io, host.greet(c.answer), asio::detached);
      std::vector<udp::endpoint> addrs(1, host.mux->local_endpoint());
      auto r = co_await screen::view::connect(io.get_executor(), viewer_id_, request(std::move(addrs)));
      EXPECT_FALSE(r) << c.answer;
      if (!r) { EXPECT_EQ(text_of_error(r.error()), c.result); }
      EXPECT_FALSE(host.got.empty());
      if (!host.got.empty()) EXPECT_EQ(host.got[0].second, R"({"op":"hello","share":"s1","token":"dG9r","proto":1,"app":"t"})");
      co_await host.shut();
    }));
  }
}

TEST_F(ViewTest, PingsComeOnScheduleAndPongsSetTheOffset) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_.greet(std::string(kWelcome)), asio::detached);
    auto link = co_await connect_to_host();
    EXPECT_TRUE(link);
    if (!link) co_return;
    EXPECT_EQ(link->name, "Ana");
    EXPECT_EQ(link->kbps, 900u);
    EXPECT_EQ(link->route, "direct");
    EXPECT_EQ(link->remote, host_.mux->local_endpoint());
    asio::co_spawn(io_, host_.listen(true), asio::detached);
    co_await screen::relay::sleep_for(2900ms);
    EXPECT_NE(link->offset(), screen::view::kNoOffset);
    EXPECT_LT(std::abs(link->offset()), 2000);
    std::vector<Clock::time_point> pings;
    for (const auto& [at, text] : host_.got) {
      if (text.find(R"("op":"ping")") != std::string::npos) pings.push_back(at);
    }
    EXPECT_EQ(pings.size(), 7u);
    for (std::size_t i = 1; i < pings.size(); ++i) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pings[i] - pings[i - 1]).count();
      EXPECT_NEAR(gap, i < 6 ? 150 : 2000, 40) << i;
    }
    // After bye nothing more is written, and the stream ends.
    link->send(wire_bye());
    link->send(wire_key());
    EXPECT_TRUE(co_await eventually([&] { return host_.control_ended; }, 1000ms));
    EXPECT_EQ(host_.got.back().second, R"({"op":"bye"})");
    co_await host_.shut();
  }));
}

TEST_F(ViewTest, PacketsAndTheEndOfTheShare) {
  LogLines log("vokra_share::view");
  base::log::get("vokra_share::view")->set_level(spdlog::level::debug);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_.greet(std::string(kWelcome)), asio::detached);
    auto link = co_await connect_to_host();
    EXPECT_TRUE(link);
    if (!link) co_return;
    auto header = base::write_media_header({7, 0, true, 640, 480});
    std::vector<std::uint8_t> key_frame(header.begin(), header.end());
    key_frame[16] = 2;  // any non-zero key byte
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
    auto ended = raw_frame(R"({"op":"ended"})");
    (void)co_await host_.control->send.write(ended);
    ev = co_await link->recv();
    EXPECT_TRUE(ev && std::holds_alternative<LinkEvent::Ended>(ev->what));
    host_.conn->close(0, "ended");
    ev = co_await link->recv();
    EXPECT_TRUE(ev && std::holds_alternative<LinkEvent::Closed>(ev->what));
    if (ev && std::holds_alternative<LinkEvent::Closed>(ev->what)) {
      EXPECT_EQ(std::get<LinkEvent::Closed>(ev->what).reason, "ended");
    }
    ev = co_await link->recv();
    EXPECT_FALSE(ev);
    co_await host_.shut();
  }));
}

// Letting the link go without a bye ends the session: the control stream is finished and no
// ping follows.
TEST_F(ViewTest, ReleasingTheLinkEndsTheSession) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_.greet(std::string(kWelcome)), asio::detached);
    auto link = co_await connect_to_host();
    EXPECT_TRUE(link);
    if (!link) co_return;
    asio::co_spawn(io_, host_.listen(false), asio::detached);
    co_await screen::relay::sleep_for(200ms);
    link = std::unexpected(ViewError{ViewError::WrongPeer{}});
    EXPECT_TRUE(co_await eventually([&] { return host_.control_ended; }, 1000ms));
    const auto frames = host_.got.size();
    co_await screen::relay::sleep_for(2200ms);
    EXPECT_EQ(host_.got.size(), frames);
    co_await host_.shut();
  }));
}

TEST(PongOffset, WorkedOutWithoutOverflow) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(screen::view::pong_offset(kMax, 0, 1'700'000'000'000'000), std::nullopt);
  EXPECT_EQ(screen::view::pong_offset(0, kMax, 1'700'000'000'000'000), std::nullopt);
  EXPECT_EQ(screen::view::pong_offset(0, 0, 3), -1);  // toward zero
  EXPECT_EQ(screen::view::pong_offset(1'000'500, 1'000'000, 1'000'200), 400);
}

TEST(ErrorText, AFailureBecomesDeniedWithItsFullText) {
  EXPECT_TRUE(screen::error_text(base::Result<void>{}));
  auto r = screen::error_text(base::fail(base::Error("x").with_cause(base::Error("y"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "denied:x: y");
  EXPECT_EQ(screen::error_text_2(base::fail(base::Error("x"))).error().display(), "denied:x");
}

}  // namespace
