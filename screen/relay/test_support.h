// What the relay tests share: an io_context running a coroutine to its end, identities, a
// listener's Mux with an accepting QUIC endpoint on it (its receive path also matches STUN
// answers), and the lines the relay logger writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/value.h"
#include "base/log.h"
#include "base/testing/log_lines.h"
#include "net/identity/generate.h"
#include "net/mux/mux.h"
#include "net/quic/endpoint.h"
#include "net/transport/transport.h"
#include "screen/relay/registration.h"

namespace relay_test {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

inline udp::endpoint ep(const std::string& text) {
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

inline std::string text_of(const udp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

inline identity::Identity new_identity() { return std::move(identity::generate_identity_pkcs8()->network); }

// Runs `body` on `io` until it ends (or `limit` passes); false when it did not end.
inline bool run(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                std::chrono::seconds limit = 60s) {
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) ADD_FAILURE() << "the test body threw";
  });
  io.restart();
  while (!done && io.run_one_for(limit)) {
  }
  // What the body dropped at its end (aborted tasks, closed connections) winds up now, before
  // the io_context can go.
  io.run_for(std::chrono::milliseconds(100));
  return done;
}

using LogLines = logtest::LogLines;

// A Mux on `bind` with a QUIC endpoint accepting "vokra-test/1" connections of `id`.
struct Listener {
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<quic::Endpoint> endpoint;
  static Listener make(asio::io_context& io, const identity::Identity& id, const std::string& bind) {
    Listener l;
    l.mux = *mux::Mux::bind(io.get_executor(), ep(bind));
    auto cfg = transport::server_config(id, "vokra-test/1", {}, {std::chrono::seconds(30)}, {8, 65536, 65536});
    l.endpoint = *transport::make_endpoint(l.mux, std::move(*cfg));
    l.endpoint->set_default_client_config(*transport::client_config(id, "vokra-test/1", {}, {std::chrono::seconds(30)}));
    return l;
  }
  // Closes the endpoint and waits (3 s at most) until its connections are gone, so that
  // nothing of it is left for the io_context's end.
  asio::awaitable<void> shut() {
    using namespace asio::experimental::awaitable_operators;
    endpoint->close(0, "");
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(3));
    co_await (endpoint->wait_idle() || limit.async_wait(asio::use_awaitable));
    endpoint.reset();  // the last handle: the receive path ends and lets go of the Mux
  }
};

// Polls `ready` every 10 ms for up to `limit`, on the running coroutine's executor.
template <class F>
asio::awaitable<bool> eventually(F ready, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Accepts every connection of `endpoint` (and drops it) until the endpoint closes.
inline asio::awaitable<void> accept_all(std::shared_ptr<quic::Endpoint> endpoint) {
  for (;;) {
    auto in = co_await endpoint->accept();
    if (!in) co_return;
    (void)co_await in->accept();
  }
}

// A host at `host_bind` registered at the relays of `settings` (none: not registered) with
// `allowed`, and a viewer's Listener at `viewer_bind`: `body` runs with the viewer once every
// relay has the host online, then all is wound down.
inline void with_registered_host(asio::io_context& io, const identity::Identity& host_id, const std::string& host_bind,
                                 internet::InternetConfig settings, screen::relay::AllowedDevices allowed,
                                 const identity::Identity& viewer_id, const std::string& viewer_bind,
                                 const std::function<asio::awaitable<void>(Listener&)>& body) {
  auto host = Listener::make(io, host_id, host_bind);
  auto viewer = Listener::make(io, viewer_id, viewer_bind);
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, accept_all(host.endpoint), asio::detached);
    std::optional<screen::relay::RelayRegistration> reg;
    if (!settings.relays.empty()) {
      reg.emplace(screen::relay::register_host(host_id, host.mux, settings, allowed));
      EXPECT_TRUE(co_await eventually([&] {
        for (const auto& s : screen::relay::status(*reg)) {
          if (s.state != "online") return false;
        }
        return true;
      }));
    }
    co_await body(viewer);
    reg.reset();
    co_await host.shut();
    co_await viewer.shut();
  }));
  // Closing connections drain a little longer on a loaded machine: until nothing is left, 3 s
  // at most, before the Listeners go.
  io.restart();
  io.run_for(std::chrono::seconds(3));
}

// A length-prefixed control frame of the test's own making: 4-byte big-endian length, then
// the text.
inline std::vector<std::uint8_t> raw_frame(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// A relay frame the device sent, from test-relay's log: its time and JSON text.
struct SentFrame {
  std::uint64_t t_ms = 0;
  std::string text;
};

// The text frames the device sent whose text starts with {"t":"TAG", in order.
inline std::vector<SentFrame> sent_frames(const std::vector<std::string>& log, const std::string& tag) {
  std::vector<SentFrame> out;
  for (const auto& line : log) {
    auto v = json::Value::from_str(line);
    if (!v || !v->is_object()) continue;
    const auto* dir = v->find("dir");
    const auto* text = v->find("text");
    if (!dir || !text || !dir->is_string() || dir->as_string() != "in" || !text->is_string()) continue;
    if (!text->as_string().starts_with("{\"t\":\"" + tag + "\"")) continue;
    out.push_back({v->find("t_ms")->as_number().u64(), std::string(text->as_string())});
  }
  return out;
}

// Every relay frame in test-relay's log, either way, with its session.
struct RelayFrame {
  std::uint64_t t_ms = 0;
  std::uint64_t session = 0;
  std::string dir;  // "in" (from the device) or "out"
  std::uint64_t kind = 0;  // 1 text, 2 channel data
  std::string text;
};

inline std::vector<RelayFrame> relay_frames(const std::vector<std::string>& log) {
  std::vector<RelayFrame> out;
  for (const auto& line : log) {
    auto v = json::Value::from_str(line);
    if (!v || !v->is_object()) continue;
    const auto* ev = v->find("ev");
    if (!ev || !ev->is_string() || ev->as_string() != "frame") continue;
    RelayFrame f{v->find("t_ms")->as_number().u64(), v->find("s")->as_number().u64(), std::string(v->find("dir")->as_string()),
                 v->find("kind")->as_number().u64(), {}};
    if (const auto* text = v->find("text"); text && text->is_string()) f.text = text->as_string();
    out.push_back(std::move(f));
  }
  return out;
}

// The first session whose inner handshake showed `key_hex`; 0 when none did.
inline std::uint64_t session_of(const std::vector<std::string>& log, const std::string& key_hex) {
  for (const auto& line : log) {
    auto v = json::Value::from_str(line);
    if (!v || !v->is_object()) continue;
    const auto* ev = v->find("ev");
    const auto* key = v->find("client_key");
    if (ev && ev->is_string() && ev->as_string() == "inner" && key && key->is_string() && key->as_string() == key_hex) {
      return v->find("s")->as_number().u64();
    }
  }
  return 0;
}

// The channel data frames session `s` sent to the relay.
inline std::size_t data_frames_from(const std::vector<std::string>& log, std::uint64_t s) {
  std::size_t n = 0;
  for (const auto& f : relay_frames(log)) n += f.dir == "in" && f.kind == 2 && f.session == s;
  return n;
}

// Whether the relay logged the end of session `s`.
inline bool session_closed(const std::vector<std::string>& log, std::uint64_t s) {
  for (const auto& line : log) {
    auto v = json::Value::from_str(line);
    if (!v || !v->is_object()) continue;
    const auto* ev = v->find("ev");
    const auto* session = v->find("s");
    if (ev && ev->is_string() && ev->as_string() == "closed" && session && session->as_number().u64() == s) return true;
  }
  return false;
}

}  // namespace relay_test
