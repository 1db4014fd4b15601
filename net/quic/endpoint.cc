/*
 * Runs the QUIC side of one datagram socket: a single receive loop on the strand reads datagrams
 * in batches, answers unsupported versions, routes each datagram by destination connection ID to
 * its connection, and holds unknown server Initials as attempts until Endpoint::accept and
 * Incoming::accept turn them into connections. One mutex, mu, guards every table (by_cid, conns,
 * attempts, accept_queue, pending_send), and each method named *_locked expects its caller to hold
 * it. Sends that would block are copied into pending_send and replayed in order by writable_wait,
 * which then flushes the connections. Endpoint, Incoming and Connecting are handles over shared
 * state, and Teardown abandons everything when the execution context is destroyed.
 */
#include "net/quic/endpoint.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/crypto.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "net/quic/conn_impl.h"
#include "net/quic/errors.h"

namespace quic {

namespace {

// recv_loop allocates these once: 32 buffers of 64 KiB, which is 2 MiB per endpoint, each holding
// one datagram or one run of segments.
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvBuffer = 65536;

// The endpoints of one execution context, abandoned when it is destroyed.
//
// An endpoint and its connections own each other until each connection's close completes,
// and coroutines parked in a connection's signals (its timer, handshake and stream waits) are
// owned by that connection, not by the event loop. Destroying the loop destroys only the
// handlers it holds; a process that stops before a slow close ends would otherwise keep the
// whole group alive. This service is shut down before the loop's queues are destroyed: it
// drops every table entry and wakes every parked waiter, whose handlers then land in those
// queues and are destroyed with them.
class Teardown final : public asio::execution_context::service {
 public:
  // use_service creates one Teardown per execution context, found through this id.
  static inline asio::execution_context::id id;
  explicit Teardown(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<EndpointImpl>& ep) {
    std::lock_guard lock(mu_);
    // Expired entries are pruned on each add, so the list does not grow with endpoints already
    // gone; weak entries keep no endpoint alive.
    std::erase_if(endpoints_, [](const auto& w) { return w.expired(); });
    endpoints_.push_back(ep);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointImpl>> all;
    {
      std::lock_guard lock(mu_);
      // The list is taken out under the lock and abandoned outside it, because abandon takes the
      // endpoint's own mutex and wakes waiters.
      all.swap(endpoints_);
    }
    for (const auto& w : all)
      if (auto ep = w.lock()) ep->abandon();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<EndpointImpl>> endpoints_;
};

}  // namespace

EndpointImpl::EndpointImpl(asio::any_io_executor e, std::shared_ptr<DatagramSocket> s,
                           std::optional<ServerConfig> srv, EndpointOptions o)
    : ex(e),
      strand(asio::make_strand(e)),
      socket(std::move(s)),
      server(std::move(srv)),
      options(o),
      local(socket->local_endpoint()),
      accept_n(e),
      idle_n(e) {}

void EndpointImpl::start() {
  // Needs an existing shared owner for shared_from_this. The loop holds self, so the impl lives
  // until recv_loop returns; the stop_signal_ slot lets maybe_stop_locked end it with terminal
  // cancellation.
  auto self = shared_from_this();
  asio::use_service<Teardown>(asio::query(ex, asio::execution::context)).add(self);
  asio::co_spawn(strand, recv_loop(self),
                 asio::bind_cancellation_slot(stop_signal_.slot(), asio::detached));
}

void EndpointImpl::add_cid_locked(const std::string& cid, const std::shared_ptr<ConnImpl>& c) {
  // A later add for the same ID replaces the earlier owner.
  by_cid[cid] = c;
}

void EndpointImpl::remove_cid_locked(const std::string& cid) { by_cid.erase(cid); }

void EndpointImpl::remove_conn_locked(ConnImpl* c) {
  for (const auto& cid : c->cids) by_cid.erase(cid);
  c->cids.clear();
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->get() == c) {
      // The last owner may be this set: let the connection go after the caller is done with it.
      auto keep = *it;
      conns.erase(it);
      asio::post(strand, [keep] {});
      break;
    }
  }
  // Wakes wait_idle, then stops the loop if this was the last connection and the user handle is
  // gone.
  idle_n.notify();
  maybe_stop_locked();
}

void EndpointImpl::abandon() {
  std::vector<std::shared_ptr<ConnImpl>> dropped;
  {
    std::lock_guard lock(mu);
    // Both flags stop new work: closing turns away dials and Initials, and stopped makes recv_loop
    // leave after its current batch.
    closing = true;
    stopped = true;
    dropped.assign(conns.begin(), conns.end());
    conns.clear();
    by_cid.clear();
    attempts.clear();
    attempt_by_dcid.clear();
    accept_queue.clear();
    attempts_bytes = 0;
    pending_send.clear();
    for (const auto& c : dropped) c->abandon_locked();
    accept_n.notify();
    idle_n.notify();
  }
  // The receive loop may be parked in a wait its socket owns (a multiplexer's wake-up).
  socket->abandon();
  // Released outside the lock: the last owner of a connection may be this list.
}

void EndpointImpl::maybe_stop_locked() {
  // Runs at most once, and only after ~Endpoint with no connection left; the cancellation is
  // posted so it is emitted on the strand the loop runs on.
  if (!user_gone || !conns.empty() || stopped) return;
  stopped = true;
  auto self = shared_from_this();
  asio::post(strand, [self] { self->stop_signal_.emit(asio::cancellation_type::terminal); });
}

bool EndpointImpl::send_locked(const udp::endpoint& dest, const std::uint8_t* data,
                               std::size_t len, const std::optional<asio::ip::address>& source,
                               std::optional<std::size_t> segment) {
  // True means the packet is gone (sent, dropped on purpose, or lost to a socket error); false
  // means it was not sent now. While blocked nothing is queued here, so callers that must keep the
  // packet use hold_locked.
  if (write_blocked) return false;
  auto r = socket->try_send(Transmit{dest, {data, len}, segment, source});
  if (!r) return true;  // the packets are lost; QUIC recovers
  if (*r) return true;
  // Only the first would-block reaches this point, so only one writable_wait runs at a time.
  pending_send.push_back(Pending{dest, base::Bytes(data, data + len), source, segment});
  write_blocked = true;
  // Posted: co_spawn may run the coroutine inline, and the caller holds the mutex.
  asio::post(strand, [self = shared_from_this()] {
    asio::co_spawn(self->strand, self->writable_wait(self), asio::detached);
  });
  return false;
}

void EndpointImpl::hold_locked(const udp::endpoint& dest, const std::uint8_t* data,
                               std::size_t len, const std::optional<asio::ip::address>& source) {
  // Unlike send_locked, the packet is kept while the socket is blocked, queued behind earlier ones
  // so order is preserved.
  if (!write_blocked) {
    send_locked(dest, data, len, source);
    return;
  }
  pending_send.push_back(Pending{dest, base::Bytes(data, data + len), source, std::nullopt});
}

// Each wake replays pending_send front to back. A would-block keeps the entry and waits again; a
// socket error drops it as lost. When the queue is empty, write_blocked clears and each connection
// flushes, stopping early if one blocks again, since that send started a new waiter.
asio::awaitable<void> EndpointImpl::writable_wait(std::shared_ptr<EndpointImpl> self) {
  for (;;) {
    auto w = co_await self->socket->wait_writable();
    std::lock_guard lock(self->mu);
    // A cancelled wait leaves write_blocked set and the queue untouched; other wait errors still
    // try to send.
    if (!w && w.error().kind() == base::ErrorKind::cancelled) co_return;
    bool blocked = false;
    while (!self->pending_send.empty()) {
      const Pending& p = self->pending_send.front();
      auto r = self->socket->try_send(Transmit{p.dest, p.bytes, p.segment, p.source});
      if (r && !*r) {
        blocked = true;
        break;
      }
      self->pending_send.pop_front();
    }
    if (blocked) continue;
    self->write_blocked = false;
    for (const auto& c : self->conns) {
      c->flush_locked();
      if (self->write_blocked) break;
    }
    co_return;
  }
}

void EndpointImpl::refuse_locked(const ngtcp2_pkt_hd& hd, const udp::endpoint& to,
                                 const std::optional<asio::ip::address>& source) {
  std::uint8_t buf[kMaxPacket];
  // The client's source ID becomes the destination and vice versa, so the refusal reaches the
  // client under the ID it chose; if the packet cannot be written nothing is sent.
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send_locked(to, buf, static_cast<std::size_t>(n), source);
}

void EndpointImpl::handle_datagram_locked(std::span<const std::uint8_t> d,
                                          const udp::endpoint& from,
                                          const std::optional<asio::ip::address>& to) {
  ngtcp2_version_cid vc;
  // Order of routing: version negotiation first, then known connection IDs, then buffered
  // attempts, then new Initials.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only servers answer, and only datagrams of at least 1200 bytes, so a small spoofed datagram
    // cannot draw a reply. The first byte is random with 0x40 set, and the IDs are swapped back to
    // the client.
    if (!server || d.size() < 1200) return;
    std::uint8_t buf[256];
    std::uint8_t r = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &r, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
        buf, sizeof buf, static_cast<std::uint8_t>(r | 0x40), vc.scid, vc.scidlen, vc.dcid,
        vc.dcidlen, versions, 1);
    if (n > 0) send_locked(from, buf, static_cast<std::size_t>(n), to);
    return;
  }
  // Any other decode failure drops the datagram silently.
  if (rv != 0) return;
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid.find(dcid); it != by_cid.end()) {
    auto c = it->second;
    // Outside a batch the connection flushes at once; inside one it is queued in due_ for a single
    // flush after the batch. Only the last entry is checked for a duplicate, and recv_loop skips
    // repeats because flush_due is cleared on first flush.
    c->read_locked(d, from, to, !in_batch_);
    if (in_batch_ && c->flush_due && (due_.empty() || due_.back() != c)) due_.push_back(c);
    return;
  }
  // Servers that are closing take no new attempts.
  if (!server || closing) return;  // a client-only endpoint drops Initials
  if (auto it = attempt_by_dcid.find(dcid); it != attempt_by_dcid.end()) {
    Attempt& a = attempts[it->second];
    // Further datagrams of a waiting attempt, such as the rest of the client's first flight, are
    // kept up to incoming_buffer bytes per attempt; any beyond that are dropped without a refusal.
    if (a.bytes + d.size() > server->limits.incoming_buffer) return;
    a.datagrams.emplace_back(d.begin(), d.end());
    a.bytes += d.size();
    attempts_bytes += d.size();
    return;
  }
  ngtcp2_pkt_hd hd;
  // Packets that cannot start a connection are dropped.
  if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
  const std::uint64_t total_max =
      static_cast<std::uint64_t>(server->limits.max_incoming) * server->limits.incoming_buffer / 4;
  if (attempts.size() >= server->limits.max_incoming || attempts_bytes + d.size() > total_max ||
      d.size() > server->limits.incoming_buffer) {
    refuse_locked(hd, from, to);
    return;
  }
  // The attempt is indexed by destination ID for later datagrams and queued by id for accept,
  // which skips ids no longer present.
  const std::uint64_t id = next_attempt++;
  Attempt a;
  a.remote = from;
  a.local = to;
  a.dcid = dcid;
  a.hd = hd;
  a.datagrams.emplace_back(d.begin(), d.end());
  a.bytes = d.size();
  attempts_bytes += d.size();
  attempts.emplace(id, std::move(a));
  attempt_by_dcid[dcid] = id;
  accept_queue.push_back(id);
  accept_n.notify();
}

asio::awaitable<void> EndpointImpl::recv_loop(std::shared_ptr<EndpointImpl> self) {
  std::vector<base::Bytes> storage(kRecvBatch, base::Bytes(kRecvBuffer));
  std::vector<std::span<std::uint8_t>> bufs;
  for (auto& b : storage) bufs.emplace_back(b);
  std::vector<RecvMeta> meta(kRecvBatch);
  for (;;) {
    auto n = co_await self->socket->recv_batch(bufs, meta);
    if (!n) {
      if (n.error().kind() == base::ErrorKind::cancelled) break;
      base::log::get("net::quic")->debug("receive: {}", n.error().display());
      // A socket error other than cancellation is logged and retried after 10 ms, so a persistent
      // error does not spin the strand.
      asio::steady_timer t(self->strand, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      continue;
    }
    std::lock_guard lock(self->mu);
    self->in_batch_ = true;
    for (std::size_t i = 0; i < *n; ++i) {
      // A stride of 0 means one datagram. With len 3000 and stride 1200 the inner loop yields
      // 1200, 1200 and 600 bytes.
      const std::size_t stride = meta[i].stride == 0 ? meta[i].len : meta[i].stride;
      for (std::size_t off = 0; off < meta[i].len; off += stride) {
        const std::size_t len = std::min(stride, meta[i].len - off);
        self->handle_datagram_locked(std::span<const std::uint8_t>(bufs[i].data() + off, len),
                                     meta[i].source, meta[i].local);
      }
    }
    self->in_batch_ = false;
    // Each connection marked during the batch flushes once, after all its datagrams are read.
    for (const auto& c : self->due_) {
      if (!c->flush_due) continue;
      c->flush_due = false;
      c->flush_locked();
    }
    self->due_.clear();
    // Checked after each batch, so abandon or maybe_stop_locked also ends a loop that is not
    // parked in recv_batch.
    if (self->stopped) break;
  }
}

// --- Endpoint ---------------------------------------------------------------------------

std::shared_ptr<Endpoint> Endpoint::create(asio::any_io_executor ex,
                                           std::shared_ptr<DatagramSocket> socket,
                                           std::optional<ServerConfig> server,
                                           EndpointOptions options) {
  auto impl = std::make_shared<EndpointImpl>(ex, std::move(socket), std::move(server), options);
  // The receive loop is started before the handle exists, so the endpoint hears replies from its
  // first dial.
  impl->start();
  return std::make_shared<Endpoint>(impl);
}

Endpoint::Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() {
  std::lock_guard lock(impl_->mu);
  // With user_gone set, accept fails and the endpoint stops once its last connection is removed.
  impl_->user_gone = true;
  // Waiting attempts are refused with their endpoint.
  for (auto& [id, a] : impl_->attempts) impl_->refuse_locked(a.hd, a.remote, a.local);
  impl_->attempts.clear();
  impl_->attempt_by_dcid.clear();
  impl_->accept_queue.clear();
  impl_->maybe_stop_locked();
}

asio::any_io_executor Endpoint::get_executor() const { return impl_->ex; }
const std::shared_ptr<DatagramSocket>& Endpoint::socket() const { return impl_->socket; }

void Endpoint::set_default_client_config(ClientConfig config) {
  std::lock_guard lock(impl_->mu);
  impl_->client_default = std::move(config);
}

std::optional<ClientConfig> Endpoint::default_client_config() const {
  std::lock_guard lock(impl_->mu);
  return impl_->client_default;
}

udp::endpoint Endpoint::local_endpoint() const { return impl_->local; }

std::size_t Endpoint::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

std::size_t Endpoint::incoming_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attempts.size();
}

base::Result<Connecting> Endpoint::connect(const udp::endpoint& remote,
                                           std::string_view server_name) {
  std::lock_guard lock(impl_->mu);
  // The configuration is read under the lock, so a concurrent set_default_client_config cannot
  // change it mid-dial.
  if (!impl_->client_default) return base::fail(net_error(std::string(kErrNoClientConfig)));
  if (impl_->closing) return base::fail(net_error(std::string(kErrEndpointStopping)));
  const auto& a = remote.address();
  const bool local_v6 = impl_->local.address().is_v6();
  // Port 0, an unspecified address, or an IPv6 remote on an IPv4 socket is rejected; an IPv4
  // remote passes this check on either family.
  if (remote.port() == 0 || a.is_unspecified() || (a.is_v6() && !local_v6)) {
    return base::fail(net_error(std::string(kErrInvalidRemote)));
  }
  auto c = std::make_shared<ConnImpl>(impl_, false, impl_->client_default->tls,
                                      impl_->client_default->transport, remote);
  if (auto r = c->init_client_locked(server_name); !r) {
    // Connection IDs the failed init already registered are removed so by_cid keeps no dangling
    // route.
    for (const auto& cid : c->cids) impl_->by_cid.erase(cid);
    return base::fail(std::move(r).error());
  }
  impl_->conns.insert(c);
  c->start_timer();
  // The first flush sends the client's Initial at once; dropping the returned Connecting closes
  // the connection.
  c->flush_locked();
  return Connecting(c);
}

asio::awaitable<base::Result<Incoming>> Endpoint::accept() {
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->closing || impl_->user_gone)
        co_return base::fail(net_error(std::string(kErrEndpointClosed)));
      while (!impl_->accept_queue.empty()) {
        const std::uint64_t id = impl_->accept_queue.front();
        impl_->accept_queue.pop_front();
        auto it = impl_->attempts.find(id);
        // The attempt may have been refused, or cleared by close, since it was queued.
        if (it == impl_->attempts.end()) continue;
        // If more attempts remain, the notifier is signalled again so another accept can take the
        // next one.
        if (!impl_->accept_queue.empty()) impl_->accept_n.notify();
        co_return Incoming(impl_, id, it->second.remote);
      }
    }
    // A wait that reports false is a cancellation and ends accept with the cancelled error.
    if (!co_await impl_->accept_n.wait()) co_return base::fail(cancelled_error());
  }
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(impl_->mu);
  impl_->closing = true;
  for (auto& [id, a] : impl_->attempts) impl_->refuse_locked(a.hd, a.remote, a.local);
  impl_->attempts.clear();
  impl_->attempt_by_dcid.clear();
  impl_->accept_queue.clear();
  impl_->attempts_bytes = 0;
  // The loop runs over a copy, so a close that removes its connection from conns cannot invalidate
  // it.
  auto conns = impl_->conns;
  for (const auto& c : conns) c->close_app_locked(code, reason, CloseInfo::Kind::endpoint);
  // Wakes parked accept calls, which then fail with "endpoint closed".
  impl_->accept_n.notify();
}

asio::awaitable<void> Endpoint::wait_idle() {
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->conns.empty()) co_return;
    }
    // A wait that reports false (cancelled) returns as if idle.
    if (!co_await impl_->idle_n.wait()) co_return;
    impl_->idle_n.notify();  // other waiters re-check too
    std::lock_guard lock(impl_->mu);
    if (impl_->conns.empty()) co_return;
  }
}

// --- Incoming ---------------------------------------------------------------------------

Incoming::Incoming(std::shared_ptr<EndpointImpl> ep, std::uint64_t id, udp::endpoint remote)
    : ep_(std::move(ep)), id_(id), remote_(remote) {}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    // The attempt this handle held is refused before it takes the other's.
    refuse();
    ep_ = std::move(o.ep_);
    id_ = o.id_;
    remote_ = o.remote_;
  }
  return *this;
}

Incoming::~Incoming() { refuse(); }

void Incoming::refuse() {
  // Idempotent: ep_ is cleared at the end, so a second call, an accepted handle or a moved-from
  // one does nothing. The queued id stays in accept_queue and accept skips it.
  if (!ep_) return;
  std::lock_guard lock(ep_->mu);
  auto it = ep_->attempts.find(id_);
  if (it != ep_->attempts.end()) {
    ep_->refuse_locked(it->second.hd, it->second.remote, it->second.local);
    ep_->attempts_bytes -= it->second.bytes;
    ep_->attempt_by_dcid.erase(it->second.dcid);
    ep_->attempts.erase(it);
  }
  ep_.reset();
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> Incoming::accept() {
  if (!ep_) co_return base::fail(net_error(std::string(kErrEndpointClosed)));
  std::shared_ptr<ConnImpl> c;
  {
    std::lock_guard lock(ep_->mu);
    auto it = ep_->attempts.find(id_);
    if (it == ep_->attempts.end() || !ep_->server)
      co_return base::fail(net_error(std::string(kErrEndpointClosed)));
    // The attempt leaves every table before the connection exists, so a later refuse or ~Incoming
    // finds nothing to refuse.
    EndpointImpl::Attempt a = std::move(it->second);
    ep_->attempts_bytes -= a.bytes;
    ep_->attempt_by_dcid.erase(a.dcid);
    ep_->attempts.erase(it);
    TransportSettings t = ep_->server->transport;
    // Server transport settings, except that the connection window comes from the server limits.
    t.connection_window = ep_->server->limits.receive_window;
    c = std::make_shared<ConnImpl>(ep_, true, ep_->server->tls, t, a.remote, a.local);
    c->incoming_id = id_;
    if (auto r = c->init_server_locked(a.hd); !r) {
      for (const auto& cid : c->cids) ep_->by_cid.erase(cid);
      ep_.reset();
      co_return base::fail(std::move(r).error());
    }
    ep_->conns.insert(c);
    c->start_timer();
    // Buffered datagrams are replayed in arrival order, before any later ones reach the connection
    // through by_cid.
    for (const auto& d : a.datagrams) c->read_locked(d, a.remote, a.local);
  }
  // Cleared so the destructor does not refuse; from here Connecting owns the handshake and closes
  // it on failure or cancellation.
  ep_.reset();
  Connecting pending(c);
  co_return co_await pending.established();
}

// --- Connecting -------------------------------------------------------------------------

Connecting::Connecting(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

Connecting& Connecting::operator=(Connecting&& o) noexcept {
  if (this != &o) {
    // The destructor closes the connection currently held and leaves impl_ empty, so the move can
    // proceed.
    this->~Connecting();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Connecting::~Connecting() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  // Reached only while impl_ is set, meaning established never handed it to a Connection.
  impl_->close_app_locked(0, "", CloseInfo::Kind::local);
  impl_.reset();
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> Connecting::established() {
  if (!impl_) co_return base::fail(net_error(std::string(kErrClosedLocally)));
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->established) {
        // Moving impl_ empties this handle, so its destructor closes nothing once the Connection
        // owns it.
        auto conn = std::make_shared<Connection>(std::move(impl_));
        co_return conn;
      }
      // Checked after established, so a connection that completed and then closed is still handed
      // over.
      if (impl_->close_info) {
        auto err = impl_->close_info->error();
        co_return base::fail(std::move(err));
      }
    }
    // A cancelled handshake wait closes the half-open connection with code 0 before reporting the
    // cancellation.
    if (!co_await impl_->handshake_n.wait()) {
      std::lock_guard lock(impl_->mu);
      impl_->close_app_locked(0, "", CloseInfo::Kind::local);
      impl_.reset();
      co_return base::fail(cancelled_error());
    }
  }
}

}  // namespace quic
