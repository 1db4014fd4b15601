// What the screen host's tests share: a host on 127.0.0.1 with short waits and a permission
// check the test steers, its events as they come, and a raw viewer that speaks the protocol
// from literal JSON text with lengths of its own making, not through the host's codec.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/encoding.h"
#include "net/transport/transport.h"
#include "screen/host/fanout.h"
#include "screen/host/host.h"
#include "screen/relay/test_support.h"

namespace host_test {

using namespace relay_test;
using namespace screen::host;
using namespace std::chrono_literals;

inline std::vector<std::uint8_t> token_bytes() {
  // Starts "+/+/" in standard Base64, so that the URL-safe alphabet differs from it.
  std::vector<std::uint8_t> t(32);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 7 + 1);
  t[0] = 0xFB;
  t[1] = 0xFF;
  t[2] = 0xBF;
  return t;
}
// Coroutines of these tests take views and named locals only: GCC 12 mishandles temporaries
// with destructors built inside a co_await expression.
inline const std::string& token_text() {
  static const std::string t = base::base64_encode(token_bytes(), base::Base64::standard);
  return t;
}

inline std::string hello_json(std::string_view share, std::string_view token) {
  return R"({"op":"hello","share":")" + std::string(share) + R"(","token":")" + std::string(token) +
         R"(","proto":1,"app":"t"})";
}

// Who may watch: device hex -> person; any other device gets "not_member".
class Permissions {
 public:
  void allow(const std::string& device, const std::string& person) {
    std::lock_guard lock(mu_);
    allowed_[device] = person;
  }
  void deny(const std::string& device) {
    std::lock_guard lock(mu_);
    allowed_.erase(device);
  }
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }
  PermissionCheck check() {
    return [this](const std::string& device) -> base::Result<std::string> {
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      std::lock_guard lock(mu_);
      auto it = allowed_.find(device);
      if (it == allowed_.end()) return base::fail(base::Error("not_member"));
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> allowed_;
  std::chrono::milliseconds delay_{0};
};

inline HostConfig test_config() {
  auto c = default_config("s1", token_bytes(), "Ana");
  c.bind = ep("127.0.0.1:0");
  c.timings.handshake = 2s;
  c.timings.control_stream = 2s;
  c.timings.hello = 2s;
  c.timings.stall = 1s;
  c.timings.tick = 1h;  // the tests call adapt_bitrate themselves
  return c;
}

// A viewer made of parts: its own identity and endpoint, the connection, the control stream.
struct RawViewer {
  identity::Identity id = new_identity();
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> conn;
  quic::SendStream send;
  quic::RecvStream recv;

  std::string device() const { return base::hex_encode(id.public_key); }

  // Dials the host; `max_uni` is how many packet streams the host may open at once.
  asio::awaitable<bool> dial(std::uint16_t port, std::uint64_t max_uni = 256,
                             std::chrono::seconds idle = 5s) {
    auto ex = co_await asio::this_coro::executor;
    auto e = transport::client_endpoint(ex, id, ep("127.0.0.1:0"), kAlpn, {1s}, {idle});
    if (!e) co_return false;
    endpoint = *e;
    auto cfg = transport::client_config(id, kAlpn, {1s}, {idle});
    cfg->transport.max_streams_uni = max_uni;
    endpoint->set_default_client_config(*cfg);
    const auto host = ep("127.0.0.1:" + std::to_string(port));
    auto c = co_await transport::connect(*endpoint, host);
    EXPECT_TRUE(c) << c.error().display();
    if (!c) co_return false;
    conn = c->connection;
    co_return true;
  }
  asio::awaitable<bool> open() {
    auto s = co_await conn->open_bi();
    if (!s) co_return false;
    send = std::move(s->send);
    recv = std::move(s->recv);
    co_return true;
  }
  asio::awaitable<bool> write(std::string_view json) {
    auto f = raw_frame(json);
    co_return static_cast<bool>(co_await send.write(f));
  }
  // Dial, open, hello with this share and token.
  asio::awaitable<bool> hello(std::string_view share, std::string_view token) {
    const std::string text = hello_json(share, token);
    co_return co_await write(text);
  }
  asio::awaitable<bool> greet(std::uint16_t port, std::string_view share, std::string_view token,
                              std::uint64_t max_uni = 256) {
    bool ok = co_await dial(port, max_uni);
    if (ok) ok = co_await open();
    if (ok) ok = co_await hello(share, token);
    co_return ok;
  }
  // The next control frame's JSON text; "" at the clean end, "error: …" otherwise.
  asio::awaitable<std::string> read() {
    std::uint8_t len[4];
    auto n = co_await recv.read_exact(len);
    if (!n) co_return "error: " + n.error().display();
    if (*n == 0) co_return "";
    if (*n < 4) co_return "error: short";
    const std::size_t size = std::size_t{len[0]} << 24 | std::size_t{len[1]} << 16 | std::size_t{len[2]} << 8 | len[3];
    std::vector<std::uint8_t> body(size);
    auto b = co_await recv.read_exact(body);
    if (!b || *b != size) co_return "error: short body";
    co_return std::string(body.begin(), body.end());
  }
  // The next packet stream's whole content.
  asio::awaitable<base::Result<base::Bytes>> packet() {
    auto s = co_await conn->accept_uni();
    if (!s) co_return base::fail(std::move(s).error());
    co_return co_await s->read_to_end(1 << 24);
  }
  asio::awaitable<quic::CloseInfo> closed() { co_return co_await conn->closed(); }
  // Lets go of everything, waiting (2 s at most) until the endpoint has no connection left.
  asio::awaitable<void> drop() {
    using namespace asio::experimental::awaitable_operators;
    send = {};
    recv = {};
    conn.reset();
    if (!endpoint) co_return;
    endpoint->close(0, "");
    co_await (endpoint->wait_idle() || sleep_for(std::chrono::seconds(2)));
    endpoint.reset();
  }
};

// A running host and its events, drained into a list. finish() at the end of a test body lets
// every task of the host wind down while the io_context still runs.
struct HostFixture {
  Permissions perms;
  std::shared_ptr<Host> host;
  std::shared_ptr<base::sync::Queue<HostEvent>> queue;  // closed by finish()
  std::shared_ptr<std::vector<HostEvent>> events = std::make_shared<std::vector<HostEvent>>();

  bool start(asio::io_context& io, HostConfig config = test_config()) {
    auto s = screen::host::start(io.get_executor(), new_identity(), std::move(config), perms.check());
    EXPECT_TRUE(s) << s.error().display();
    if (!s) return false;
    host = s->host;
    queue = host->record->events;
    asio::co_spawn(io, [](HostEvents ev, std::shared_ptr<std::vector<HostEvent>> out) -> asio::awaitable<void> {
      while (auto e = co_await ev.receive()) out->push_back(std::move(*e));
    }(std::move(s->events), events), asio::detached);
    return true;
  }
  std::uint16_t port() const { return screen::host::port(*host); }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : *events) {
      if (const auto* t = std::get_if<T>(&e.event)) out.push_back(*t);
    }
    return out;
  }
  // Drops the host (its connections close), waits (3 s at most) until its endpoint has no
  // connection left, lets go of the endpoint, whose receive path then ends, and closes the
  // event queue.
  asio::awaitable<void> finish() {
    using namespace asio::experimental::awaitable_operators;
    auto endpoint = host->endpoint;
    host.reset();
    co_await (endpoint->wait_idle() || sleep_for(std::chrono::seconds(3)));
    endpoint.reset();
    co_await sleep_for(std::chrono::milliseconds(20));
    queue->close();
    co_await sleep_for(std::chrono::milliseconds(20));
  }
};

inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

}  // namespace host_test
