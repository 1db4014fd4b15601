// What the viewer tests share: a raw host of the test's own (literal frames with lengths of the
// test's making, real QUIC on loopback) and the viewer's request towards it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "screen/relay/candidates.h"
#include "screen/relay/test_support.h"
#include "screen/relay/timings.h"
#include "screen/view/link.h"

namespace view_test {

using namespace relay_test;
using screen::view::LinkEvent;
using screen::view::ViewError;
using Clock = std::chrono::steady_clock;

inline asio::awaitable<std::optional<std::string>> read_raw(quic::RecvStream& in) {
  std::array<std::uint8_t, 4> len{};
  auto n = co_await in.read_exact(len);
  if (!n || *n != len.size()) co_return std::nullopt;
  std::vector<std::uint8_t> body((std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
  auto m = co_await in.read_exact(body);
  if (!m || *m != body.size()) co_return std::nullopt;
  co_return std::string(body.begin(), body.end());
}

// The control stream's frames the viewer sent, with their times, from the first connection
// that opens one (the others, closed before that, are passed over).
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
  // Accepts the viewer and its control stream, reads the hello and writes `answer` ("finish":
  // the stream's end; empty: nothing).
  asio::awaitable<void> greet(std::string answer) {
    for (;;) {
      auto in = co_await endpoint->accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (!c) continue;
      conn = *c;
      auto bi = co_await conn->accept_bi();
      if (bi) {
        control.emplace(std::move(*bi));
        break;
      }
    }
    if (auto hello = co_await read_raw(control->recv)) got.emplace_back(Clock::now(), *hello);
    if (answer == "finish") {
      (void)co_await control->send.finish();
    } else if (!answer.empty()) {
      co_await write(answer);
    }
  }
  asio::awaitable<void> write(std::string_view json) {
    auto f = raw_frame(json);
    (void)co_await control->send.write(f);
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
        const std::string answer = R"({"op":"pong","t":)" + t_digits + R"(,"s":)" + t_digits + "}";
        co_await write(answer);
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

inline std::string text_of_error(const ViewError& e) {
  if (const auto* f = std::get_if<ViewError::Failed>(&e.why)) return "failed " + f->text;
  if (const auto* d = std::get_if<ViewError::Denied>(&e.why)) return "denied " + d->reason;
  return "wrong_peer";
}

// Lets the link go, shuts the raw host and waits (3 s at most) until the viewer's endpoint has
// no connection left, so that nothing of the session outlives the test's io_context.
inline asio::awaitable<void> end_session(std::expected<screen::view::ViewLink, ViewError>& link, RawHost& host) {
  using namespace asio::experimental::awaitable_operators;
  auto endpoint = link ? link->endpoint : nullptr;
  link = std::unexpected(ViewError{ViewError::WrongPeer{}});
  co_await host.shut();
  if (endpoint) co_await (endpoint->wait_idle() || screen::relay::sleep_for(3s));
}

inline constexpr std::string_view kWelcome = R"({"op":"welcome","name":"Ana","view_only":false,"kbps":900})";

// What a session leaves behind (endpoints closing, their receive paths) winds up before its
// io_context goes: it runs until nothing is left, 3 s at most.
inline void wind_up(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::seconds(3));
}

class ViewFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (host_.endpoint) run(io_, [this]() -> asio::awaitable<void> { co_await host_.shut(); });
    wind_up(io_);
  }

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
  // The raw host welcomes the viewer: the running session.
  asio::awaitable<std::expected<screen::view::ViewLink, ViewError>> welcomed() {
    asio::co_spawn(io_, host_.greet(std::string(kWelcome)), asio::detached);
    auto link = co_await connect_to_host();
    EXPECT_TRUE(link) << (link ? "" : text_of_error(link.error()));
    co_return link;
  }
};

}  // namespace view_test
