// The fixture of the node's end-to-end tests: a node on 127.0.0.1 with short waits, its
// events, raw diallers and the node's log lines, all on one io_context.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "call/node/node.h"
#include "call/node/testing/raw_peer.h"
#include "call/node/wait.h"
#include "screen/relay/test_support.h"

namespace call::node::testing {

using relay_test::LogLines;

inline constexpr std::string_view kCall = "llamada-1";

class NodeFixture : public ::testing::Test {
 protected:
  NodeFixture() { base::log::init("info,vokra_call::node=debug"); }

  asio::io_context io;
  identity::Identity id = new_identity();
  base::Bytes token = base::Bytes(32, 0x5a);
  std::string token_b64 = base::base64_encode(token, base::Base64::standard);
  LogLines log{kLogTarget, 512};
  std::optional<Started> node;

  NodeConfig config() {
    NodeConfig c = default_config(std::string(kCall), token);
    c.bind = {asio::ip::make_address("127.0.0.1"), 0};
    c.timings.handshake = c.timings.control = c.timings.hello = 2s;
    return c;
  }
  // Every device passes as "Ana <first 4 characters>".
  static base::Result<std::string> anyone(const std::string& device) {
    return "Ana " + device.substr(0, 4);
  }
  void start_node(NodeConfig c, AdmissionCheck check = anyone) {
    auto s = start(io.get_executor(), id, std::move(c), std::move(check));
    ASSERT_TRUE(s) << s.error().display();
    node.emplace(std::move(*s));
  }
  NodeCore& core() { return *node->node->core(); }
  udp::endpoint addr() { return core().endpoint->local_endpoint(); }

  // Runs `body` to its end, then lets the node go and what it started wind down.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 60s) {
    bool done = false;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      done = true;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "exception: " << ex.what();
      }
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
    EXPECT_TRUE(done) << "the test body did not finish in time";
    // The core goes with the last task of the node; its endpoint's receive path ends with it.
    std::weak_ptr<NodeCore> gone = node ? node->node->core() : nullptr;
    node.reset();
    const auto wind_down = std::chrono::steady_clock::now() + 6s;
    while (!gone.expired() && std::chrono::steady_clock::now() < wind_down) io.run_one_for(50ms);
    EXPECT_TRUE(gone.expired()) << "the node's tasks outlived its handle by 6 s";
    io.run_for(200ms);
  }

  asio::awaitable<std::optional<NodeEvent>> event(Duration limit = 3s) {
    auto e = co_await within(limit, node->events.receive());
    co_return e ? *e : std::nullopt;
  }
  // The next event of kind E, skipping others; nothing past `limit`.
  template <class E>
  asio::awaitable<std::optional<E>> next(Duration limit = 3s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto e = co_await event(std::chrono::duration_cast<Duration>(end - Clock::now()));
      if (!e) break;
      if (auto* want = std::get_if<E>(&*e)) co_return *want;
    }
    co_return std::nullopt;
  }
  // Events that arrive within `limit`.
  asio::awaitable<std::vector<NodeEvent>> drain(Duration limit = 200ms) {
    std::vector<NodeEvent> out;
    while (auto e = co_await event(limit)) out.push_back(std::move(*e));
    co_return out;
  }
  // The first `n` events however slowly they come (up to `limit`), then any that follow them
  // within the usual drain: for a test whose events wait behind a large transfer.
  asio::awaitable<std::vector<NodeEvent>> collect(std::size_t n, Duration limit = 10s) {
    std::vector<NodeEvent> out;
    const auto end = Clock::now() + limit;
    while (out.size() < n && Clock::now() < end) {
      auto e = co_await event(std::chrono::duration_cast<Duration>(end - Clock::now()));
      if (!e) break;
      out.push_back(std::move(*e));
    }
    for (auto& e : co_await drain()) out.push_back(std::move(e));
    co_return out;
  }

  asio::awaitable<std::optional<RawPeer>> dial(RawOptions o = {}) {
    auto p = co_await RawPeer::dial(addr(), std::move(o));
    EXPECT_TRUE(p) << p.error().display();
    if (!p || !co_await p->open_control()) co_return std::nullopt;
    co_return std::move(*p);
  }
  std::string hello(const std::vector<std::string>& addrs = {},
                    std::string_view state = R"({"mic":false,"cam":false,"screen":false})") {
    return hello_json(kCall, token_b64, addrs, state);
  }
  // A dialler greeted and welcomed; the welcome's text in `welcome`.
  asio::awaitable<std::optional<RawPeer>> join(RawOptions o = {}, std::string* welcome = nullptr,
                                               const std::vector<std::string>& addrs = {}) {
    auto p = co_await dial(std::move(o));
    if (!p) co_return std::nullopt;
    const std::string h = hello(addrs);
    co_await p->write_frame(h);
    auto w = co_await p->read_frame();
    EXPECT_TRUE(w && w->starts_with(R"({"op":"welcome")")) << w.value_or("(nothing)");
    if (!w) co_return std::nullopt;
    if (welcome) *welcome = *w;
    co_return p;
  }
  // A joined dialler, the events of its arrival already taken.
  asio::awaitable<std::optional<RawPeer>> joined(RawOptions o = {}) {
    auto p = co_await join(std::move(o));
    (void)co_await drain();
    co_return p;
  }
};

}  // namespace call::node::testing
