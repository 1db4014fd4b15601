// For the screen-sharing benchmarks: a raw viewer of a screen host on loopback (dialled, its
// hello sent as literal JSON, the welcome read), and the clocks the figures are taken with.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/identity/generate.h"
#include "net/transport/transport.h"
#include "screen/host/host.h"

namespace bench {

inline identity::Identity new_identity() { return std::move(identity::generate_identity_pkcs8()->network); }

// The process's CPU time, user and system, in seconds.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The wall clock in microseconds since 1970, as capture times are written.
inline std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A control frame: the 32-bit big-endian length, then the JSON text.
inline std::vector<std::uint8_t> frame_of(const std::string& json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

struct Viewer {
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> conn;
  quic::BiStream control;
};

// Dials the host on 127.0.0.1:`port`, sends `hello` and reads the welcome; false when any step
// fails. The caller drains the viewer's packets from `v.conn`.
inline boost::asio::awaitable<bool> join(Viewer& v, std::uint16_t port, std::string hello) {
  using namespace std::chrono_literals;
  using udp = boost::asio::ip::udp;
  auto ex = co_await boost::asio::this_coro::executor;
  const udp::endpoint any{boost::asio::ip::make_address("127.0.0.1"), 0};
  const udp::endpoint host{boost::asio::ip::make_address("127.0.0.1"), port};
  auto e = transport::client_endpoint(ex, new_identity(), any, screen::host::kAlpn, {1s}, {5s});
  if (!e) co_return false;
  v.endpoint = *e;
  auto c = co_await transport::connect(*v.endpoint, host);
  if (!c) co_return false;
  v.conn = c->connection;
  auto s = co_await v.conn->open_bi();
  if (!s) co_return false;
  v.control = std::move(*s);
  const auto f = frame_of(hello);
  if (!co_await v.control.send.write(f)) co_return false;
  std::uint8_t len[4];
  auto n = co_await v.control.recv.read_exact(len);
  if (!n || *n != 4) co_return false;
  std::vector<std::uint8_t> body(std::size_t{len[2]} << 8 | len[3]);
  co_await v.control.recv.read_exact(body);
  co_return true;
}

}  // namespace bench
