/*
 * A test peer that speaks the node's protocol by hand over QUIC on loopback. Control frames are a
 * 4-byte big-endian length followed by JSON, sent over one bidirectional stream; video uses
 * unidirectional streams, and datagrams go over the same connection. dial makes a client endpoint
 * and connects, and open_control must follow before frames can be written or read. accept takes a
 * connection on a given endpoint and waits for the remote side to open the control stream. RawDoor
 * binds its own socket with both server and client configs, so it can accept and dial. shut drops
 * the streams and the connection before closing any owned endpoint.
 */
#include "call/node/testing/raw_peer.h"

#include "call/node/node.h"
#include "call/node/wait.h"
#include "net/identity/generate.h"
#include "net/mux/mux.h"
#include "net/transport/transport.h"

namespace call::node::testing {

identity::Identity new_identity() { return std::move(identity::generate_identity_pkcs8()->network); }

asio::awaitable<base::Result<RawPeer>> RawPeer::dial(udp::endpoint node, RawOptions options) {
  RawPeer p;
  // Passing an earlier identity makes the dialler the same device again, as the return and
  // duplicate tests need.
  p.identity_ = options.identity ? *options.identity : new_identity();
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = transport::client_endpoint(ex, p.identity_, {asio::ip::make_address("127.0.0.1"), 0},
                                             kAlpn, {}, {options.idle});
  if (!endpoint) co_return base::fail(endpoint.error());
  p.endpoint_ = std::move(*endpoint);
  // The tune hook edits the transport config before connecting, so it applies to this connection.
  if (options.tune) {
    auto cfg = *p.endpoint_->default_client_config();
    options.tune(cfg.transport);
    p.endpoint_->set_default_client_config(std::move(cfg));
  }
  auto connected = co_await transport::connect(*p.endpoint_, node);
  if (!connected) {
    // On a failed connect the fresh endpoint is closed, so it is not left running.
    p.endpoint_->close(0, "");
    co_return base::fail(connected.error());
  }
  p.conn_ = std::move(connected->connection);
  p.device_ = base::hex_encode(p.identity_.public_key);
  co_return p;
}

asio::awaitable<std::optional<RawPeer>> RawPeer::accept(std::shared_ptr<quic::Endpoint> endpoint,
                                                        identity::Identity identity, Duration limit) {
  // Each of the three waits gets its own limit, so accept can take up to three times limit in all.
  auto incoming = co_await within(limit, endpoint->accept());
  if (!incoming || !*incoming) co_return std::nullopt;
  auto conn = co_await within(limit, (*incoming)->accept());
  if (!conn || !*conn) co_return std::nullopt;
  RawPeer p;
  p.identity_ = std::move(identity);
  p.conn_ = std::move(**conn);
  auto key = transport::peer_key(*p.conn_);
  // If no key can be read from the connection, device_ stays empty.
  if (key) p.device_ = base::hex_encode(*key);
  p.conn_->raise_limits(256, 256, 33554432);
  auto bi = co_await within(limit, p.conn_->accept_bi());
  if (!bi || !*bi) co_return std::nullopt;
  p.control_ = std::move(**bi);
  co_return p;
}

base::Result<RawDoor> RawDoor::open(asio::any_io_executor ex, std::optional<identity::Identity> identity) {
  RawDoor d;
  d.identity_ = identity ? std::move(*identity) : new_identity();
  auto socket = mux::Mux::bind(ex, {asio::ip::make_address("127.0.0.1"), 0});
  if (!socket) return base::fail(socket.error());
  auto server = transport::server_config(d.identity_, kAlpn, {}, {30s}, {32, 65536, 65536});
  if (!server) return base::fail(server.error());
  auto endpoint = transport::make_endpoint(*socket, std::move(*server));
  if (!endpoint) return base::fail(endpoint.error());
  auto client = transport::client_config(d.identity_, kAlpn, {}, {30s});
  if (!client) return base::fail(client.error());
  (*endpoint)->set_default_client_config(std::move(*client));
  d.endpoint_ = std::move(*endpoint);
  d.device_ = base::hex_encode(d.identity_.public_key);
  return d;
}

asio::awaitable<bool> RawPeer::open_control() {
  auto bi = co_await conn_->open_bi();
  if (!bi) co_return false;
  control_ = std::move(*bi);
  co_return true;
}

// Example: for {"op":"bye"}, 12 bytes long, the prefix is 00 00 00 0C, followed by the JSON text.
asio::awaitable<bool> RawPeer::write_frame(std::string_view json) {
  base::Bytes out(4 + json.size());
  const auto n = static_cast<std::uint32_t>(json.size());
  out[0] = n >> 24;
  out[1] = n >> 16;
  out[2] = n >> 8;
  out[3] = n;
  std::copy(json.begin(), json.end(), out.begin() + 4);
  co_return co_await write_raw(out);
}

asio::awaitable<bool> RawPeer::write_raw(std::span<const std::uint8_t> bytes) {
  co_return (co_await control_.send.write(bytes)).has_value();
}

asio::awaitable<bool> RawPeer::finish() { co_return (co_await control_.send.finish()).has_value(); }

namespace {

asio::awaitable<std::optional<std::string>> read_one(quic::RecvStream& in) {
  std::uint8_t len[4];
  auto got = co_await in.read_exact(len);
  // A short read of the length, meaning the stream ended, counts as no frame.
  if (!got || *got != 4) co_return std::nullopt;
  const std::size_t n = std::size_t{len[0]} << 24 | std::size_t{len[1]} << 16 |
                        std::size_t{len[2]} << 8 | len[3];
  // The length is trusted as given, and the body must arrive in full.
  std::string body(n, '\0');
  auto rest = co_await in.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), n));
  if (!rest || *rest != n) co_return std::nullopt;
  co_return body;
}

asio::awaitable<bool> ended(quic::RecvStream& in) {
  std::uint8_t b[1];
  auto got = co_await in.read_some(b);
  // A failed read or a 0-byte read counts as ended. If a byte did arrive, it is consumed and the
  // result is false.
  co_return !got || *got == 0;
}

}  // namespace

asio::awaitable<std::optional<std::string>> RawPeer::read_frame(Duration limit) {
  auto r = co_await within(limit, read_one(control_.recv));
  co_return r ? *r : std::nullopt;
}

asio::awaitable<bool> RawPeer::control_ended(Duration limit) {
  auto r = co_await within(limit, ended(control_.recv));
  // A timeout also counts as not ended.
  co_return r.value_or(false);
}

asio::awaitable<std::optional<quic::RecvStream>> RawPeer::accept_stream(Duration limit) {
  auto r = co_await within(limit, conn_->accept_uni());
  if (!r || !*r) co_return std::nullopt;
  co_return std::move(**r);
}

asio::awaitable<std::optional<base::Bytes>> RawPeer::read_stream(Duration limit) {
  auto s = co_await accept_stream(limit);
  if (!s) co_return std::nullopt;
  // The read gets its own limit after the accept, and the whole stream is taken, up to 16 MiB.
  auto all = co_await within(limit, s->read_to_end(16 << 20));
  if (!all || !*all) co_return std::nullopt;
  co_return std::move(**all);
}

bool RawPeer::send_datagram(std::span<const std::uint8_t> bytes) {
  return conn_->send_datagram(bytes).has_value();
}

asio::awaitable<std::optional<base::Bytes>> RawPeer::read_datagram(Duration limit) {
  auto r = co_await within(limit, conn_->read_datagram());
  if (!r || !*r) co_return std::nullopt;
  co_return std::move(**r);
}

asio::awaitable<bool> RawPeer::send_uni(std::span<const std::uint8_t> bytes) {
  auto s = co_await conn_->open_uni();
  if (!s) co_return false;
  // With empty bytes the stream is only finished, so the node sees an empty stream.
  if (!bytes.empty() && !co_await s->write(bytes)) co_return false;
  co_return (co_await s->finish()).has_value();
}

asio::awaitable<std::optional<quic::CloseInfo>> RawPeer::closed(Duration limit) {
  co_return co_await within(limit, conn_->closed());
}

asio::awaitable<void> RawPeer::shut() {
  control_ = {};
  conn_.reset();
  // A peer made by accept owns no endpoint, so it stops after dropping its connection.
  if (!endpoint_) co_return;
  endpoint_->close(0, "");
  (void)co_await within(3s, endpoint_->wait_idle());
  endpoint_.reset();
}

std::string hello_json(std::string_view call, std::string_view token,
                       const std::vector<std::string>& addrs, std::string_view state) {
  std::string a;
  // Addresses are quoted as given, without escaping; {"a","b"} becomes "a","b" inside the
  // brackets.
  for (const auto& s : addrs) a += (a.empty() ? "\"" : ",\"") + s + "\"";
  return std::string(R"({"op":"hello","call":")") + std::string(call) + R"(","token":")" +
         std::string(token) + R"(","proto":1,"app":"t","addrs":[)" + a + R"(],"state":)" +
         std::string(state) + "}";
}

}  // namespace call::node::testing
