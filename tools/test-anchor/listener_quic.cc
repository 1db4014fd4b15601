// The QUIC server endpoint of the test anchor: ALPN "vokra/1", the certificate of the anchor
// key (or of a second key under other-key), a client certificate required, idle 30 s, no
// keep-alive. Each accepted connection is handed to the anchor through the Connection interface.
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/crypto/signing_key.h"
#include "net/identity/identity.h"
#include "net/transport/transport.h"
#include "tools/test-anchor/listener.h"

namespace test_anchor {

namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

constexpr std::string_view kAlpn = "vokra/1";
constexpr auto kIdle = 30s;
// Passed to raise_limits on each connection once its device key is known, before the anchor sees
// the connection.
constexpr std::uint64_t kBlobStreams = 64;

std::string addr_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

class QuicStream : public Stream {
 public:
  explicit QuicStream(quic::BiStream s) : s_(std::move(s)) {}
  // The id is taken from the receiving half; both halves belong to the same bidirectional stream.
  std::int64_t id() const override { return s_.recv.id(); }
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await s_.recv.read_some(buf);
  }
  asio::awaitable<base::Result<void>> write_all(std::span<const std::uint8_t> buf) override {
    co_return co_await s_.send.write(buf);
  }
  asio::awaitable<base::Result<void>> finish() override { co_return co_await s_.send.finish(); }

 private:
  quic::BiStream s_;
};

class QuicConnection : public Connection {
 public:
  QuicConnection(std::shared_ptr<quic::Connection> c, std::string key)
      : c_(std::move(c)), key_(std::move(key)) {}
  // Dropping the last reference closes the QUIC connection with code 0 and no reason.
  ~QuicConnection() override { c_->close(0, ""); }

  std::string peer_key() const override { return key_; }
  std::string peer_address() const override { return addr_text(c_->remote_address()); }
  asio::awaitable<std::shared_ptr<Stream>> accept_stream() override {
    auto s = co_await c_->accept_bi();
    if (!s) co_return nullptr;
    co_return std::make_shared<QuicStream>(std::move(*s));
  }
  // The order decides the reported side: no close information yet counts as the anchor's, an idle
  // timeout as idle, then a peer close with the peer's code and reason, and otherwise the anchor's
  // first recorded close() is preferred to what the transport reports.
  CloseInfo close_info() const override {
    const auto info = c_->close_info();
    if (!info) return {"anchor", 0, ""};
    if (info->kind == quic::CloseInfo::Kind::timed_out) return {"idle", 0, ""};
    if (info->by_peer) return {"peer", info->code, info->reason};
    if (closed_) return {"anchor", closed_->code, closed_->reason};
    return {"anchor", info->code, info->reason};
  }
  base::Result<std::array<std::uint8_t, 32>> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context) override {
    return c_->export_keying_material(label, context);
  }
  void close(std::uint64_t code, std::string_view reason) override {
    // Only the first close is remembered, so a later close with another code does not change what
    // close_info reports.
    if (!closed_) closed_ = CloseInfo{"anchor", code, std::string(reason)};
    c_->close(code, reason);
  }
  void vanish() override { c_->go_silent(); }

 private:
  std::shared_ptr<quic::Connection> c_;
  std::string key_;
  std::optional<CloseInfo> closed_;
};

class QuicListener : public Listener {
 public:
  QuicListener(std::shared_ptr<quic::Endpoint> ep, Anchor& anchor)
      : ep_(std::move(ep)), anchor_(anchor) {}
  std::uint16_t port() const override { return ep_->local_endpoint().port(); }
  void stop() override { ep_->close(0, "quit"); }

  // Loops until accept yields no incoming connection; each handshake runs in its own coroutine, so
  // a slow or failing handshake does not hold up the next accept.
  asio::awaitable<void> run() {
    for (;;) {
      auto in = co_await ep_->accept();
      if (!in) co_return;
      asio::co_spawn(ep_->get_executor(), handshake(std::move(*in)), asio::detached);
    }
  }

 private:
  asio::awaitable<void> handshake(quic::Incoming in) {
    auto conn = co_await in.accept();
    if (!conn) {
      // Not a device of any protocol state yet: standard error, not the JSON log.
      std::fprintf(stderr, "test-anchor: handshake failed: %s\n", conn.error().display().c_str());
      co_return;
    }
    // The peer's key, hex-encoded below, becomes the identity the anchor knows this connection by.
    auto key = transport::peer_key(**conn);
    if (!key) {
      std::fprintf(stderr, "test-anchor: no device key: %s\n", key.error().display().c_str());
      (*conn)->close(0, "key");
      co_return;
    }
    (*conn)->raise_limits(kBlobStreams, 0, 0);
    // Limits are raised before the anchor receives the connection, so its first streams already
    // have them.
    anchor_.accept(std::make_shared<QuicConnection>(std::move(*conn), base::hex_encode(*key)));
  }

  std::shared_ptr<quic::Endpoint> ep_;
  Anchor& anchor_;
};

}  // namespace

// The endpoint's certificate is made from the seed of anchor.cert_key(), converted to PKCS#8.
// run() uses this object, so the returned listener must stay alive for as long as the executor
// runs its accept loop.
base::Result<std::unique_ptr<Listener>> start_listener(asio::any_io_executor ex, Anchor& anchor,
                                                       const std::string& bind,
                                                       std::uint16_t port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(bind, ec);
  if (ec) return base::fail(base::Error("dirección no válida: " + bind));
  const crypto::Secret pkcs8 = crypto::pkcs8_v1_from_seed(anchor.cert_key().seed());
  auto id = identity::identity_from_pkcs8(pkcs8.span());
  if (!id) return base::fail(id.error());
  auto cfg = transport::server_config(*id, kAlpn, transport::KeepAlive{},
                                      transport::IdleTimeout{kIdle},
                                      transport::ServerLimits{64, 1048576, 33554432});
  if (!cfg) return base::fail(cfg.error());
  // port() later reads the bound port back from the endpoint, which is how a requested port 0
  // turns into the number the system picked.
  auto mux = mux::Mux::bind(ex, udp::endpoint(addr, port));
  if (!mux) return base::fail(mux.error());
  auto ep = transport::make_endpoint(*mux, std::move(*cfg));
  if (!ep) return base::fail(ep.error());
  auto l = std::make_unique<QuicListener>(std::move(*ep), anchor);
  // Started only after every setup step succeeded, so an error return leaves no accept loop
  // behind.
  asio::co_spawn(ex, l->run(), asio::detached);
  std::unique_ptr<Listener> out = std::move(l);
  return out;
}

}  // namespace test_anchor
