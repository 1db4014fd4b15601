// A dialler for call node tests that speaks the call protocol by hand: its own identity, the
// transport settings the test picks, frames written from literal JSON with its own length
// prefix, frames and video streams read raw. Real QUIC on loopback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/encoding.h"
#include "base/result.h"
#include "call/node/config.h"
#include "net/identity/identity.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"

namespace call::node::testing {

namespace asio = boost::asio;

identity::Identity new_identity();

struct RawOptions {
  std::optional<identity::Identity> identity;  // a new one unless given
  // Changes the client's transport settings (the system's common ones to start with).
  std::function<void(quic::TransportSettings&)> tune;
  Duration idle = 30s;
};

class RawPeer {
 public:
  static asio::awaitable<base::Result<RawPeer>> dial(udp::endpoint node, RawOptions options = {});
  // The next connection `endpoint` accepts and the control stream its dialler opens; nothing
  // past `limit`. The endpoint stays its owner's.
  static asio::awaitable<std::optional<RawPeer>> accept(std::shared_ptr<quic::Endpoint> endpoint,
                                                        identity::Identity identity,
                                                        Duration limit = 3s);

  const std::string& device() const { return device_; }
  const identity::Identity& identity() const { return identity_; }
  const std::shared_ptr<quic::Connection>& conn() const { return conn_; }

  asio::awaitable<bool> open_control();
  // A 4-byte big-endian length and the text.
  asio::awaitable<bool> write_frame(std::string_view json);
  asio::awaitable<bool> write_raw(std::span<const std::uint8_t> bytes);
  asio::awaitable<bool> finish();
  // The next frame's text; nothing at the end, on an error or past `limit`.
  asio::awaitable<std::optional<std::string>> read_frame(Duration limit = 3s);
  // Whether the control stream ended (cleanly or not) within `limit` without a frame.
  asio::awaitable<bool> control_ended(Duration limit);

  asio::awaitable<std::optional<quic::RecvStream>> accept_stream(Duration limit = 3s);
  // The whole next video stream; nothing past `limit` or when it failed.
  asio::awaitable<std::optional<base::Bytes>> read_stream(Duration limit = 3s);

  bool send_datagram(std::span<const std::uint8_t> bytes);
  asio::awaitable<std::optional<base::Bytes>> read_datagram(Duration limit = 3s);
  asio::awaitable<bool> send_uni(std::span<const std::uint8_t> bytes);

  void go_silent() { conn_->go_silent(); }
  asio::awaitable<std::optional<quic::CloseInfo>> closed(Duration limit = 3s);
  // Closes the own endpoint and waits for it to go idle.
  asio::awaitable<void> shut();

 private:
  identity::Identity identity_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::shared_ptr<quic::Connection> conn_;
  quic::BiStream control_;
  std::string device_;
};

// A listening side for tests of the dial: a QUIC endpoint on 127.0.0.1 with the call's
// protocol and its own identity, whose connections the test answers by hand.
class RawDoor {
 public:
  static base::Result<RawDoor> open(asio::any_io_executor ex,
                                    std::optional<identity::Identity> identity = std::nullopt);
  const std::string& device() const { return device_; }
  const identity::Identity& identity() const { return identity_; }
  udp::endpoint addr() const { return endpoint_->local_endpoint(); }
  const std::shared_ptr<quic::Endpoint>& endpoint() const { return endpoint_; }
  asio::awaitable<std::optional<RawPeer>> accept(Duration limit = 3s) {
    return RawPeer::accept(endpoint_, identity_, limit);
  }
  void close() { endpoint_->close(0, ""); }

 private:
  identity::Identity identity_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::string device_;
};

// {"op":"hello","call":CALL,"token":TOKEN,"proto":1,"app":"t","addrs":[ADDRS...],"state":STATE}
std::string hello_json(std::string_view call, std::string_view token,
                       const std::vector<std::string>& addrs = {},
                       std::string_view state = R"({"mic":false,"cam":false,"screen":false})");

}  // namespace call::node::testing
