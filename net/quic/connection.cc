/*
 * Implements the public Connection handle over the shared ConnImpl: each method takes the
 * endpoint's mutex, reads or changes the ngtcp2 state, and after a change that produces output
 * calls flush_locked so it goes out at once. Waiting operations (opening and accepting streams,
 * reading datagrams, awaiting the close) share one loop shape: check the state under the lock,
 * release it, then co_await a Notifier or WaitList ticket, so the mutex is never held across a
 * suspension. Stream and datagram waits fail with close_info's error once the connection has
 * ended, and a cancelled wait yields cancelled_error. Destroying the handle closes the connection
 * with code 0 as a local close.
 */
#include "net/quic/connection.h"

#include <gnutls/gnutls.h>

#include <algorithm>

#include "base/crypto/pairing.h"
#include "net/quic/conn_impl.h"
#include "net/quic/errors.h"

namespace quic {

// Maps how the connection ended to the error its callers see.
base::Error CloseInfo::error() const {
  switch (kind) {
    case Kind::application:
      if (by_peer) return net_error(closed_by_peer_text(code, reason));
      return net_error(std::string(kErrClosedLocally));
    case Kind::transport:
      // For a transport close the reason text is passed only when the peer sent it; a transport
      // error raised on this side reports only the code's text.
      return net_error(transport_error_text(code, by_peer ? reason : std::string_view{}));
    case Kind::timed_out:
      return net_error(std::string(kErrTimedOut));
    case Kind::local:
      return net_error(std::string(kErrClosedLocally));
    case Kind::endpoint:
      return net_error(std::string(kErrEndpointClosed));
    case Kind::tls:
      return net_error(reason);
  }
  // Reached only for a kind value outside the enum.
  return net_error(std::string(kErrClosedLocally));
}

Connection::Connection(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  std::lock_guard lock(impl_->mu);
  impl_->close_app_locked(0, "", CloseInfo::Kind::local);
}

namespace {

// Waits for the peer's credit and opens a stream of our own.
asio::awaitable<base::Result<std::shared_ptr<StreamState>>> open_stream(ConnImpl& c, bool bidi) {
  // Retries until a stream id is granted, the connection closes, or the wait is cancelled.
  for (;;) {
    std::optional<WaitList::Ticket> ticket;
    {
      std::lock_guard lock(c.mu);
      if (c.close_info) co_return base::fail(c.close_info->error());
      std::int64_t id = -1;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
      if (rv == 0) co_return c.new_stream_locked(id, true);
      // STREAM_ID_BLOCKED means the peer's stream limit is used up, so the loop waits on streams_n
      // for more credit; any other ngtcp2 error fails at once.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::fail(net_error(ngtcp2_strerror(rv)));
      // The ticket is enlisted before the lock is released, so credit granted between unlocking
      // and the co_await is not missed.
      ticket.emplace(c.streams_n.enlist());
    }
    if (!co_await ticket->wait()) co_return base::fail(cancelled_error());
  }
}

}  // namespace

// Both halves share one StreamState, so send and receive state stay together.
asio::awaitable<base::Result<BiStream>> Connection::open_bi() {
  auto s = co_await open_stream(*impl_, true);
  if (!s) co_return base::fail(std::move(s).error());
  auto self = shared_from_this();
  co_return BiStream{SendStream(self, *s), RecvStream(self, *s)};
}

asio::awaitable<base::Result<SendStream>> Connection::open_uni() {
  auto s = co_await open_stream(*impl_, false);
  if (!s) co_return base::fail(std::move(s).error());
  co_return SendStream(shared_from_this(), std::move(*s));
}

namespace {

// Takes the oldest stream the peer opened of one kind, or waits for one. Another acceptor of the
// same kind is signalled only when something is left for it: the stream after the one taken, or
// the end of the connection.
asio::awaitable<base::Result<std::shared_ptr<StreamState>>> accept_stream(
    ConnImpl& c, std::deque<std::shared_ptr<StreamState>>& queue, Notifier& n) {
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      if (!queue.empty()) {
        auto s = queue.front();
        queue.pop_front();
        // Passes the signal on only when another stream is still queued, so each waiting acceptor
        // is woken for a stream it can take.
        if (!queue.empty()) n.notify();
        co_return s;
      }
      if (c.close_info) {
        // Re-notifies so that every other acceptor of this kind also wakes and sees the close, one
        // after another.
        n.notify();
        co_return base::fail(c.close_info->error());
      }
    }
    if (!co_await n.wait()) co_return base::fail(cancelled_error());
  }
}

}  // namespace

asio::awaitable<base::Result<BiStream>> Connection::accept_bi() {
  auto s = co_await accept_stream(*impl_, impl_->incoming_bidi, impl_->incoming_bidi_n);
  if (!s) co_return base::fail(std::move(s).error());
  auto self = shared_from_this();
  co_return BiStream{SendStream(self, *s), RecvStream(self, *s)};
}

asio::awaitable<base::Result<RecvStream>> Connection::accept_uni() {
  auto s = co_await accept_stream(*impl_, impl_->incoming_uni, impl_->incoming_uni_n);
  if (!s) co_return base::fail(std::move(s).error());
  co_return RecvStream(shared_from_this(), std::move(*s));
}

base::Result<void> Connection::send_datagram(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(impl_->mu);
  if (impl_->close_info) return base::fail(impl_->close_info->error());
  auto max = impl_->max_datagram_locked();
  if (!max) return base::fail(net_error(std::string(kErrDatagramsUnsupported)));
  if (bytes.size() > *max) return base::fail(net_error(std::string(kErrDatagramTooLarge)));
  // The queue is capped at kDatagramSendQueue bytes by dropping the oldest datagrams, never the
  // newest: with 1,048,000 bytes queued, adding 1,000 gives 1,049,000 > 1,048,576, so front
  // entries are removed until the total fits or only the new one remains.
  impl_->dgram_out.emplace_back(bytes.begin(), bytes.end());
  impl_->dgram_out_bytes += bytes.size();
  while (impl_->dgram_out_bytes > kDatagramSendQueue && impl_->dgram_out.size() > 1) {
    impl_->dgram_out_bytes -= impl_->dgram_out.front().size();
    impl_->dgram_out.pop_front();
  }
  impl_->flush_locked();
  return {};
}

asio::awaitable<base::Result<base::Bytes>> Connection::read_datagram() {
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      // Datagrams already received are handed out before the close is reported.
      if (!impl_->dgram_in.empty()) {
        base::Bytes b = std::move(impl_->dgram_in.front());
        impl_->dgram_in.pop_front();
        impl_->dgram_in_bytes -= b.size();
        co_return b;
      }
      if (impl_->close_info) co_return base::fail(impl_->close_info->error());
    }
    if (!co_await impl_->dgram_n.wait()) co_return base::fail(cancelled_error());
  }
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->max_datagram_locked();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(impl_->mu);
  impl_->close_app_locked(code, reason, CloseInfo::Kind::local);
}

void Connection::go_silent() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->conn || impl_->close_info || impl_->silent) return;
  impl_->silent = true;
  // The silent deadline is the idle timeout but at least one second: idle_timeout_ms 0 gives 1000
  // ms, 30000 gives 30000 ms.
  const std::uint64_t idle_ms = std::max<std::uint64_t>(impl_->transport.idle_timeout_ms, 1000);
  impl_->silent_deadline = now_ts() + idle_ms * NGTCP2_MILLISECONDS;
  // Wakes the timer so that it can take the new deadline into account.
  impl_->timer_kick.notify();
}

asio::awaitable<CloseInfo> Connection::closed() {
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->close_info) {
        // Passes the signal on so that every other waiter on closed() also returns.
        impl_->closed_n.notify();
        co_return *impl_->close_info;
      }
    }
    // A cancelled wait does not fail; it returns a local close with code 0.
    if (!co_await impl_->closed_n.wait()) co_return CloseInfo{CloseInfo::Kind::local, 0, "", false};
  }
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_info;
}

// Limits only ever grow, and ngtcp2 is given the difference: with limit_bidi 100, bidi 150 extends
// by 50, while bidi 80 changes nothing.
void Connection::raise_limits(std::uint64_t bidi, std::uint64_t uni,
                              std::uint64_t receive_window) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->conn || impl_->close_info) return;
  if (bidi > impl_->limit_bidi) {
    ngtcp2_conn_extend_max_streams_bidi(impl_->conn, bidi - impl_->limit_bidi);
    impl_->limit_bidi = bidi;
  }
  if (uni > impl_->limit_uni) {
    ngtcp2_conn_extend_max_streams_uni(impl_->conn, uni - impl_->limit_uni);
    impl_->limit_uni = uni;
  }
  if (receive_window > impl_->limit_window) {
    ngtcp2_conn_extend_max_offset(impl_->conn, receive_window - impl_->limit_window);
    impl_->limit_window = receive_window;
  }
  // Flushes so that the new credit is sent to the peer now.
  impl_->flush_locked();
}

namespace {

udp::endpoint unmapped(udp::endpoint e) {
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
    e = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port());
  return e;
}

}  // namespace

udp::endpoint Connection::remote_address() const {
  std::lock_guard lock(impl_->mu);
  return unmapped(impl_->remote);
}

udp::endpoint Connection::local_address() const {
  std::lock_guard lock(impl_->mu);
  return unmapped(impl_->local);
}

std::string Connection::alpn() const {
  std::lock_guard lock(impl_->mu);
  gnutls_datum_t d{};
  // Empty when there is no session or no protocol was negotiated.
  if (!impl_->session || gnutls_alpn_get_selected_protocol(impl_->session, &d) != 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

std::vector<base::Bytes> Connection::peer_certificates() const {
  std::lock_guard lock(impl_->mu);
  std::vector<base::Bytes> out;
  if (!impl_->session) return out;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(impl_->session, &n);
  // Copies each certificate's raw bytes in the order gnutls returns them; empty without a session
  // or peer certificates.
  for (unsigned i = 0; certs && i < n; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

// Returned without taking the lock; may be null before the session is set up.
gnutls_session_t Connection::tls_session() const { return impl_->session; }

base::Result<std::array<std::uint8_t, 32>> Connection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context) const {
  std::lock_guard lock(impl_->mu);
  return crypto::tls_exporter(impl_->session, label, context);
}

ConnectionStats Connection::stats() const {
  std::lock_guard lock(impl_->mu);
  ConnectionStats st;
  if (!impl_->conn) return st;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(impl_->conn, &cs);
  st.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  // ngtcp2 keeps min_rtt at UINT64_MAX until the first sample; that is reported as 0.
  st.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
  st.cwnd = cs.cwnd;
  // Packet counts come from the connection's own counters, not from ngtcp2's statistics.
  st.packets_sent = impl_->packets_sent;
  st.packets_lost = impl_->packets_lost;
  return st;
}

}  // namespace quic
