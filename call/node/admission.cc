// Admission of an incoming connection: handshake, the peer's key, the control stream and the
// greeting, then the checks in order, answered with a welcome or a denial.
#include <boost/asio/co_spawn.hpp>

#include "base/log.h"
#include "call/node/tasks.h"
#include "call/node/wait.h"
#include "call/wire/frame.h"
#include "net/mux/mux.h"
#include "net/transport/transport.h"

namespace call::node {

namespace {

// Filled in step by step by greet: the accepted connection, the peer's key in hex as its device,
// the control stream it opened and its first message.
struct Greeted {
  std::shared_ptr<quic::Connection> conn;
  std::string device;
  quic::BiStream control;
  std::optional<wire::Msg> hello;  // none: the stream ended before any frame
};

// Everything up to the greeting; an error is the task's failure.
asio::awaitable<base::Result<Greeted>> greet(NodeCore& core, quic::Incoming incoming) {
  const Timings& t = core.config.timings;
  // Each wait has its own limit from the timings. An empty outer result means the limit passed and
  // becomes a named error; an inner error passes through unchanged.
  auto conn = co_await within(t.handshake, incoming.accept());
  if (!conn) co_return base::fail(base::Error(std::string(kErrSlowHandshake)));
  if (!*conn) co_return base::fail(conn->error());
  Greeted g;
  g.conn = std::move(**conn);
  auto key = transport::peer_key(*g.conn);
  if (!key) co_return base::fail(key.error());
  // This hex text is the device identity that check compares with the node's own device and with
  // the peers already present.
  g.device = base::hex_encode(*key);
  auto bi = co_await within(t.control, g.conn->accept_bi());
  if (!bi) co_return base::fail(base::Error(std::string(kErrNoControl)));
  if (!*bi) co_return base::fail(bi->error());
  g.control = std::move(**bi);
  auto first = co_await within(t.hello, wire::read_msg(g.control.recv));
  if (!first) co_return base::fail(base::Error(std::string(kErrNoHello)));
  if (!*first) co_return base::fail(first->error());
  g.hello = std::move(**first);
  co_return g;
}

// The display name of an admitted device, or the reason of its denial.
struct Verdict {
  bool admitted = false;
  std::string text;
};

// The checks run in a fixed order: message kind, call id, token, ended call, self, room, then the
// admission hook. The first failure is the reason given, so a wrong call is reported as kWrongCall
// even when the token is also bad.
Verdict check(NodeCore& core, const std::string& device, const std::optional<wire::Msg>& first) {
  const auto* hello = first ? std::get_if<wire::Hello>(&*first) : nullptr;
  if (!hello) return {false, std::string(kBadHello)};
  const bool token_ok = token_matches(hello->token, core.config.token);
  if (hello->call != core.config.call_id) return {false, std::string(kWrongCall)};
  if (!token_ok) return {false, std::string(kBadToken)};
  if (core.ended) return {false, std::string(kEnded)};
  if (device == core.device) return {false, std::string(kSelf)};
  std::uint64_t others = 0;
  {
    std::lock_guard lock(core.peers_mu);
    // Entries with this same device are not counted. Example: with max_peers 4 and four peers, one
    // of them this device, others is 3 and the device is not refused as full.
    for (const auto& p : core.peers) others += p->device != device ? 1 : 0;
  }
  if (others >= core.config.max_peers) return {false, std::string(kFull)};
  auto name = core.admission(device);
  if (!name) return {false, name.error().display()};
  return {true, std::move(*name)};
}

// Write and finish errors are ignored. The connection is closed only after the denial is published
// and denial_pause has passed.
asio::awaitable<void> deny(NodeCore& core, Greeted& g, const std::string& reason) {
  node_log().info("llamada: aparato {} rechazado: {}", short_device(g.device), reason);
  const wire::Msg denied = wire::Denied{reason};
  (void)co_await wire::write_msg(g.control.send, denied);
  (void)co_await g.control.send.finish();
  core.publish(Rejected{g.device, reason});
  co_await sleep_for(core.config.timings.denial_pause);
  g.conn->close(kCloseDenied, "denied");
}

// A denial ends the task as a success; only a failure before the verdict or while writing the
// welcome is an error.
asio::awaitable<base::Result<void>> admit(std::shared_ptr<NodeCore> core, quic::Incoming incoming) {
  auto greeted = co_await greet(*core, std::move(incoming));
  if (!greeted) co_return base::fail(greeted.error());
  Greeted& g = *greeted;
  Verdict v = check(*core, g.device, g.hello);
  if (!v.admitted) {
    co_await deny(*core, g, v.text);
    co_return base::Result<void>();
  }
  wire::Welcome w;
  {
    std::lock_guard lock(core->state_mu);
    // The state is copied under state_mu so the welcome carries one consistent snapshot.
    w.state = core->state;
  }
  w.roster = roster(*core, g.device);
  const wire::Msg welcome = std::move(w);
  auto wrote = co_await wire::write_msg(g.control.send, welcome);
  if (!wrote) co_return base::fail(wrote.error());
  g.conn->raise_limits(256, 256, 33554432);
  std::string path = is_relay_addr(g.conn->remote_address()) ? "relay" : "direct";
  // check admits only when the first message is a Hello, so this std::get holds.
  auto& hello = std::get<wire::Hello>(*g.hello);
  auto conn = g.conn;
  peer_session(std::move(core), std::move(conn), std::move(g.device), std::move(v.text), false,
               std::move(path), std::move(g.control.send), std::move(g.control.recv),
               std::move(hello.addrs), hello.state, nullptr);
  co_return base::Result<void>();
}

}  // namespace

// A failed decode gives empty bytes, which fail the size test because the empty call token was
// refused above. The XOR-OR loop always walks the whole token instead of stopping at the first
// differing byte.
bool token_matches(std::string_view token_b64, std::span<const std::uint8_t> token) {
  // An empty call token stands for one that did not decode; admitting on it would let in
  // anyone whose token does not decode either.
  if (token.empty()) return false;
  auto decoded = base::base64_decode(token_b64, base::Base64::standard);
  const base::Bytes theirs = decoded ? std::move(*decoded) : base::Bytes();
  if (theirs.size() != token.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= theirs[i] ^ token[i];
  return diff == 0;
}

bool is_relay_addr(const boost::asio::ip::udp::endpoint& remote) { return mux::is_synthetic(remote); }

// peers_mu is taken before each peer's addrs_mu, so any other code holding both must take them in
// this order.
std::vector<wire::Member> roster(NodeCore& core, std::string_view device) {
  std::vector<wire::Member> out;
  std::lock_guard lock(core.peers_mu);
  for (const auto& p : core.peers) {
    if (p->device == device) continue;
    std::lock_guard addrs_lock(p->addrs_mu);
    out.push_back({p->device, p->name, p->addrs});
  }
  return out;
}

// A failed admission is only logged at debug level; nothing else is told of it.
asio::awaitable<void> accept_peer(std::shared_ptr<NodeCore> core, quic::Incoming incoming) {
  auto done = co_await admit(core, std::move(incoming));
  if (!done) node_log().debug("llamada: entrada fallida: {}", done.error().display());
}

}  // namespace call::node
