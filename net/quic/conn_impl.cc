/*
 * Drives one ngtcp2 QUIC connection and its GnuTLS session on behalf of an endpoint. ngtcp2 calls
 * the callbacks here with the ConnImpl as user data; they buffer received stream bytes, track
 * acknowledged offsets, register connection ids with the endpoint and wake waiters through
 * notifiers. Methods ending in _locked expect mu to be held. Datagrams arrive through read_locked,
 * flush_locked writes queued datagrams and ready stream data in batches of equal-sized packets,
 * and a coroutine on the endpoint's strand runs the timers. A close passes through closing or
 * draining for three PTOs before finish_locked removes the connection from the endpoint.
 */
#include "net/quic/conn_impl.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/quic/errors.h"

namespace quic {

namespace {

// ngtcp2 and the crypto conn_ref both carry the ConnImpl as an untyped pointer; this recovers it.
ConnImpl* self_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// ngtcp2's randomness source draws from GnuTLS; the rand context is not used.
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// ngtcp2 asks for a new connection id to offer the peer. The id and its stateless reset token come
// from GnuTLS random, and the id goes into cids and the endpoint's table, so packets addressed to
// it are routed to this connection.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* user_data) {
  auto* c = self_of(user_data);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
  c->cids.push_back(key);
  c->ep->add_cid_locked(key, c->shared_from_this());
  return 0;
}

// The reverse of get_new_cid_cb: the retired id leaves both this connection's list and the
// endpoint's routing table.
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = self_of(user_data);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  std::erase(c->cids, key);
  c->ep->remove_cid_locked(key);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  self_of(user_data)->handshake_done_locked();
  return 0;
}

// Buffers arriving stream bytes for the reader; rbuffered counts the bytes not yet read, and
// consumed_locked returns their credit once they are read.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = self_of(user_data);
  StreamState* s = c->stream_locked(id);
  if (!s || s->recv_stopped) {
    // Nobody will read these bytes: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(c->conn, id, len);
    ngtcp2_conn_extend_max_offset(c->conn, len);
    // A FIN on a peer-opened one-way stream ends it even when the bytes are thrown away, so its
    // slot in the peer's stream limit is released.
    if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN) && !s->bidi && !s->local) {
      c->stream_closed_locked(s);
    }
    return 0;
  }
  if (len > 0) {
    // Bytes are appended to the last chunk while it stays within 65536 bytes, otherwise a new
    // chunk starts: three 30000-byte frames give chunks of 60000 and 30000.
    if (s->rchunks.empty() || s->rchunks.back().size() + len > 65536) {
      s->rchunks.emplace_back();
      s->rchunks.back().reserve(std::max<std::size_t>(len, 65536));
    }
    auto& b = s->rchunks.back();
    b.insert(b.end(), data, data + len);
    s->rbuffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
    if (!s->bidi && !s->local) {
      // Every byte is here and nothing goes the other way. ngtcp2 0.12 never closes a stream the
      // peer opened towards us, so the stream is done as far as credit goes.
      c->stream_closed_locked(s);
      return 0;
    }
  }
  // Wakes the reader of this stream for new data or the FIN.
  s->recv_n.notify();
  return 0;
}

// ngtcp2 reports a range of sent bytes as acknowledged, and only the part beyond the current mark
// counts. With acked at 100 and the range 50 to 150, 50 bytes are newly acknowledged and leave the
// connection's unacked total, clamped at zero.
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
             void* user_data, void*) {
  auto* c = self_of(user_data);
  StreamState* s = c->stream_locked(id);
  if (!s) return 0;
  const std::uint64_t end = offset + len;
  if (end > s->acked) {
    const std::uint64_t newly = end - s->acked;
    s->acked = end;
    c->unacked -= std::min(c->unacked, newly);
    // chunks_base is the stream offset of the first kept chunk; a chunk is freed only once every
    // byte in it is acknowledged.
    while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
      s->chunks_base += s->chunks.front().size();
      s->chunks.pop_front();
    }
    c->space_n.notify_all();
  }
  return 0;
}

// The peer opened a stream. Bit 0x2 of a QUIC stream id marks a one-way stream (id 4 is
// bidirectional, id 2 one-way), and the stream is queued for accept on the matching list.
int stream_open_cb(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
  auto* c = self_of(user_data);
  auto s = c->new_stream_locked(id, false);
  s->bidi = !(id & 0x2);
  (void)conn;
  if (s->bidi) {
    c->incoming_bidi.push_back(s);
    c->incoming_bidi_n.notify();
  } else {
    c->incoming_uni.push_back(s);
    c->incoming_uni_n.notify();
  }
  return 0;
}

// ngtcp2 has closed the stream; stream_closed_locked releases it.
int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                    void* user_data, void*) {
  auto* c = self_of(user_data);
  StreamState* s = c->stream_locked(id);
  if (!s) return 0;
  c->stream_closed_locked(s);
  return 0;
}

// The peer reset its sending side. Unless the FIN has arrived and every byte has been read, the
// reset code is kept for the reader and unread bytes are discarded, with their connection-level
// credit returned at once because nobody will consume them.
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  auto* c = self_of(user_data);
  StreamState* s = c->stream_locked(id);
  if (!s) return 0;
  if (!s->fin_received || s->rbuffered > 0) {
    s->reset_by_peer = code;
    ngtcp2_conn_extend_max_offset(c->conn, s->rbuffered);
    s->rchunks.clear();
    s->rpos = 0;
    s->rbuffered = 0;
  }
  // As for a finished one: ngtcp2 0.12 keeps a reset stream of the peer's open for ever.
  if (!s->bidi && !s->local) {
    c->stream_closed_locked(s);
    return 0;
  }
  s->recv_n.notify();
  return 0;
}

// More local stream ids became usable; every opener waiting on the limit retries.
int extend_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  self_of(user_data)->streams_n.notify_all();
  return 0;
}

// The peer raised a stream's flow-control limit, so a stream with pending data is queued to send
// again.
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                          void*) {
  auto* c = self_of(user_data);
  if (StreamState* s = c->stream_locked(id)) c->mark_ready_locked(s);
  return 0;
}

// Received datagrams queue for the reader and the oldest are dropped once the queue passes
// kDatagramRecvQueue bytes; a single datagram larger than that limit leaves the queue empty.
int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* user_data) {
  auto* c = self_of(user_data);
  c->dgram_in.emplace_back(data, data + len);
  c->dgram_in_bytes += len;
  while (c->dgram_in_bytes > kDatagramRecvQueue && !c->dgram_in.empty()) {
    c->dgram_in_bytes -= c->dgram_in.front().size();
    c->dgram_in.pop_front();
  }
  c->dgram_n.notify();
  return 0;
}

// Counts each occurrence of the packet-lost event name in a chunk of qlog output; only installed
// when lost-packet counting is enabled.
void qlog_cb(void* user_data, std::uint32_t, const void* data, std::size_t len) {
  static constexpr std::string_view kLost = "recovery:packet_lost";
  std::string_view text(static_cast<const char*>(data), len);
  auto* c = self_of(user_data);
  for (std::size_t at = text.find(kLost); at != std::string_view::npos;
       at = text.find(kLost, at + kLost.size())) {
    ++c->packets_lost;
  }
}

// Prints one ngtcp2 log line to standard error, ending it with a newline.
void trace_cb(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// ngtcp2's crypto layer finds the ngtcp2_conn through the conn_ref that the GnuTLS session points
// at.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->conn;
}

// Copies the socket address bytes as they are; len says which family's part of the union is used.
void sockaddr_of(const udp::endpoint& e, ngtcp2_sockaddr_union& sa, socklen_t& len) {
  std::memcpy(&sa, e.data(), e.size());
  len = static_cast<socklen_t>(e.size());
}

// The socket's endpoint with the address a datagram was sent to, in the socket's family; none
// when the socket is bound to one address (it can only be that one) or the address is unknown.
std::optional<udp::endpoint> contacted(const udp::endpoint& bound,
                                       const std::optional<asio::ip::address>& to) {
  if (!to || !bound.address().is_unspecified()) return std::nullopt;
  asio::ip::address a = *to;
  // An IPv4 destination on an IPv6 wildcard socket becomes its v4-mapped IPv6 form, so the address
  // matches the socket's family; the port is always the socket's.
  if (bound.address().is_v6() && a.is_v4())
    a = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  return udp::endpoint(a, bound.port());
}

// Only an explicit address is given as the sending source; for an unspecified one the kernel
// chooses.
std::optional<asio::ip::address> source_of(const udp::endpoint& local) {
  if (local.address().is_unspecified()) return std::nullopt;
  return local.address();
}

// Turns ngtcp2's raw sockaddr into an asio endpoint, cut to the endpoint's capacity.
udp::endpoint endpoint_of(const ngtcp2_addr& a) {
  udp::endpoint e;
  const std::size_t n = std::min<std::size_t>(a.addrlen, e.capacity());
  std::memcpy(e.data(), a.addr, n);
  e.resize(n);
  return e;
}

}  // namespace

// ngtcp2 timestamps are steady-clock nanoseconds; start_timer turns expiries back into
// steady_clock time points, so both sides must use the same clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Called from the GnuTLS verify callback. The session pointer is the conn_ref set in
// setup_session_locked, whose user data is the connection, and the stored text becomes the close
// reason through read_locked or fail_locked.
void refuse_peer_certificate(gnutls_session_t session, std::string text) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref && ref->user_data) static_cast<ConnImpl*>(ref->user_data)->tls_refusal = std::move(text);
}

// Builds only the connection state; the ngtcp2 and GnuTLS objects come later from
// init_client_locked or init_server_locked. On a wildcard socket the local address is the one the
// peer contacted, otherwise the socket's own.
ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> e, bool srv, std::shared_ptr<const TlsConfig> t,
                   TransportSettings tr, udp::endpoint r,
                   std::optional<asio::ip::address> local_addr)
    : ep(std::move(e)),
      mu(ep->mu),
      server(srv),
      tls(std::move(t)),
      transport(tr),
      remote(r),
      handshake_n(ep->ex),
      dgram_n(ep->ex),
      closed_n(ep->ex),
      timer_kick(ep->ex),
      incoming_bidi_n(ep->ex),
      incoming_uni_n(ep->ex) {
  conn_ref.get_conn = get_conn_cb;
  conn_ref.user_data = this;
  count_lost = ep->options.count_lost_packets;
  local = contacted(ep->local, local_addr).value_or(ep->local);
  // A v4 peer seen from a v6 local address is stored v4-mapped, so it compares equal to the mapped
  // sources that read_locked builds.
  if (local.address().is_v6() && remote.address().is_v4()) {
    remote = udp::endpoint(
        asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port());
  }
  if (local.address().is_v4() != remote.address().is_v4()) {
    local = udp::endpoint(remote.protocol(), local.port());
  }
  sockaddr_of(local, local_sa_, local_len_);
  sockaddr_of(remote, remote_sa_, remote_len_);
  limit_bidi = transport.max_streams_bidi;
  limit_uni = transport.max_streams_uni;
  limit_window = transport.connection_window;
}

// The ngtcp2 connection goes first, then the GnuTLS session it was handed as native handle.
ConnImpl::~ConnImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

// Fills ngtcp2's settings and this side's transport parameters from TransportSettings. odcid is
// given only by the server and only feeds qlog.
void ConnImpl::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p,
                             const ngtcp2_cid* odcid) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_tx_udp_payload_size = kMaxPacket;
  s.handshake_timeout = UINT64_MAX;
  // Path MTU discovery is turned off when the socket may fragment.
  s.no_pmtud = ep->socket->may_fragment() ? 1 : 0;
  s.max_window = 0;
  s.max_stream_window = 0;
  s.rand_ctx.native_handle = nullptr;
  // ngtcp2's own frame log on standard error, for debugging against other peers.
  if (std::getenv("VOKRA_QUIC_TRACE")) s.log_printf = trace_cb;
  if (count_lost) {
    s.qlog.write = qlog_cb;
    if (odcid) s.qlog.odcid = *odcid;
  }
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = transport.stream_window;
  p.initial_max_stream_data_bidi_remote = transport.stream_window;
  p.initial_max_stream_data_uni = transport.stream_window;
  p.initial_max_data = transport.connection_window;
  p.initial_max_streams_bidi = transport.max_streams_bidi;
  p.initial_max_streams_uni = transport.max_streams_uni;
  // Milliseconds become ngtcp2 nanoseconds: 30000 ms becomes 30 s, and 0 stays 0, meaning no idle
  // timeout.
  p.max_idle_timeout = transport.idle_timeout_ms * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = kMaxDatagramFrame;
  p.grease_quic_bit = 0;
  // At most four of the peer's connection ids may be active with this side at once.
  p.active_connection_id_limit = 4;
  // A server asks clients not to move the connection to new addresses.
  if (server) p.disable_active_migration = 1;
}

// Mixes ngtcp2's GnuTLS crypto helpers with this file's handlers; client and server differ only in
// the initial-packet and retry hooks.
static ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  // No stream_stop_sending: ngtcp2 calls it when this side stops reading, which RecvStream::stop
  // already records. A peer's STOP_SENDING shows up in write_streams_locked, as a write side
  // shut under us.
  cb.extend_max_local_streams_bidi = extend_local_streams_cb;
  cb.extend_max_local_streams_uni = extend_local_streams_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  cb.recv_datagram = recv_datagram_cb;
  return cb;
}

// Creates the GnuTLS session and ties it to ngtcp2. Each failing step returns its error text, and
// a session already created is freed by the destructor. Exactly one ALPN id is offered as
// mandatory. A server requires a client certificate; a client names the dial's server name, else
// the configured one, else none.
base::Result<void> ConnImpl::setup_session_locked(std::string_view server_name) {
  int rv = gnutls_init(&session, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  if (rv != 0) return base::fail(net_error(gnutls_strerror(rv)));
  rv = gnutls_priority_set_direct(session, std::string(kTlsPriority).c_str(), nullptr);
  if (rv != 0) return base::fail(net_error(gnutls_strerror(rv)));
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
              : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rv != 0) return base::fail(net_error("ngtcp2 TLS"));
  // The session pointer lets ngtcp2's crypto layer and refuse_peer_certificate find this
  // connection.
  gnutls_session_set_ptr(session, &conn_ref);
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls->credentials->get());
  if (rv != 0) return base::fail(net_error(gnutls_strerror(rv)));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls->alpn.data())),
                      static_cast<unsigned>(tls->alpn.size())};
  rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return base::fail(net_error(gnutls_strerror(rv)));
  if (server) {
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  } else {
    std::string name(server_name.empty() ? std::string_view(tls->server_name) : server_name);
    if (!name.empty()) gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size());
  }
  // conn must already exist, so the init methods call this after creating the ngtcp2 connection.
  ngtcp2_conn_set_tls_native_handle(conn, session);
  return {};
}

void ConnImpl::no_grease_locked() {
  // ngtcp2 0.12 always announces grease_quic_bit whatever the parameters say. Peers must keep
  // bit 0x40 set in every packet: the multiplexer tells QUIC from STUN by it. The parameters
  // are encoded only later, when the handshake starts, so the stored copy is what goes out.
  auto* p = const_cast<ngtcp2_transport_params*>(ngtcp2_conn_get_local_transport_params(conn));
  p->grease_quic_bit = 0;
}

// Client side: random destination and source ids of kCidLen bytes on the stored path. The source
// id is registered with the endpoint because the server's packets carry it as their destination.
base::Result<void> ConnImpl::init_client_locked(std::string_view server_name) {
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p, nullptr);
  ngtcp2_path path{{&local_sa_.sa, local_len_}, {&remote_sa_.sa, remote_len_}, nullptr};
  auto cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                  nullptr, this);
  if (rv != 0) return base::fail(net_error(ngtcp2_strerror(rv)));
  no_grease_locked();
  if (auto r = setup_session_locked(server_name); !r) return r;
  // keep_alive counts nanoseconds, which is ngtcp2's duration unit.
  if (transport.keep_alive) ngtcp2_conn_set_keep_alive_timeout(conn, transport.keep_alive->count());
  std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
  cids.push_back(key);
  ep->add_cid_locked(key, shared_from_this());
  return {};
}

// Server side, from the client's first packet: the client's source id becomes the destination, and
// its destination id is echoed as original_dcid in the transport parameters.
base::Result<void> ConnImpl::init_server_locked(const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p, &hd.dcid);
  p.original_dcid = hd.dcid;
  ngtcp2_path path{{&local_sa_.sa, local_len_}, {&remote_sa_.sa, remote_len_}, nullptr};
  auto cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr,
                                  this);
  if (rv != 0) return base::fail(net_error(ngtcp2_strerror(rv)));
  no_grease_locked();
  if (auto r = setup_session_locked({}); !r) return r;
  if (transport.keep_alive) ngtcp2_conn_set_keep_alive_timeout(conn, transport.keep_alive->count());
  // Both the new id and the id the client chose are registered, so packets still addressed to the
  // client's choice reach this connection.
  for (const ngtcp2_cid* id : std::initializer_list<const ngtcp2_cid*>{&scid, &hd.dcid}) {
    std::string key(reinterpret_cast<const char*>(id->data), id->datalen);
    cids.push_back(key);
    ep->add_cid_locked(key, shared_from_this());
  }
  return {};
}

// Null for an id not in the map, including a stream that stream_closed_locked has already erased.
StreamState* ConnImpl::stream_locked(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.get();
}

// Replaces any entry with the same id.
std::shared_ptr<StreamState> ConnImpl::new_stream_locked(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamState>(ep->ex, id);
  s->local = local;
  s->bidi = !(id & 0x2);
  streams[id] = s;
  return s;
}

// Queues the stream at its priority once, only while it has unsent bytes or an unsent FIN, and
// never after its send side is done or stopped by the peer.
void ConnImpl::mark_ready_locked(StreamState* s) {
  if (s->in_ready || s->send_done || s->stopped_by_peer) return;
  const bool has_data = s->sent < s->written || (s->fin_wanted && !s->fin_sent);
  if (!has_data) return;
  s->in_ready = true;
  ready[s->priority].push_back(s);
}

// Removing the last stream of a priority drops that priority's list, so the write loop scans no
// empty lists.
void ConnImpl::unready_locked(StreamState* s) {
  if (!s->in_ready) return;
  auto it = ready.find(s->priority);
  if (it != ready.end()) {
    std::erase(it->second, s);
    if (it->second.empty()) ready.erase(it);
  }
  s->in_ready = false;
}

// Called after the reader took n bytes: the same n go back to the peer as credit. The stream-level
// grant is skipped once the stream is closed; the connection-level one is not.
void ConnImpl::consumed_locked(StreamState* s, std::size_t n) {
  if (n == 0 || !conn) return;
  if (!s->closed) ngtcp2_conn_extend_max_stream_offset(conn, s->id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
}

// Releases a finished stream: its unsent and unacknowledged bytes stop counting, a peer-opened
// stream gives back one slot of the peer's stream limit, and the reader is woken.
void ConnImpl::stream_closed_locked(StreamState* s) {
  s->closed = true;
  drop_unacked_locked(s);
  if (!s->local && conn) {
    // ngtcp2 never re-issues MAX_STREAMS by itself: keep the peer's concurrent limit.
    if (s->bidi) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  s->recv_n.notify();
  streams.erase(s->id);  // the handles keep the state
}

void ConnImpl::peer_stopped_locked(StreamState* s) {
  // ngtcp2 has answered the peer's STOP_SENDING with a reset and will never send or resend
  // these bytes: they must stop counting against the connection's send buffer.
  s->stopped_by_peer = true;
  s->send_done = true;
  drop_unacked_locked(s);
}

// Forgets the stream's send data. Its unacknowledged bytes leave the connection total, clamped at
// zero (written 1000 with acked 400 takes 600 off), and acked, sent and chunks_base all jump to
// written.
void ConnImpl::drop_unacked_locked(StreamState* s) {
  unready_locked(s);
  if (s->written > s->acked) unacked -= std::min(unacked, s->written - s->acked);
  s->chunks.clear();
  s->chunks_base = s->acked = s->sent = s->written;
  space_n.notify_all();
}

// Wakes every kind of waiter so each sees a state change such as a close.
void ConnImpl::wake_all() {
  handshake_n.notify();
  streams_n.notify_all();
  incoming_bidi_n.notify();
  incoming_uni_n.notify();
  dgram_n.notify();
  closed_n.notify();
  space_n.notify_all();
  for (auto& [id, s] : streams) s->recv_n.notify();
}

// The first close reason is kept; later ones only wake waiters.
void ConnImpl::set_closed_locked(CloseInfo info) {
  if (!close_info) close_info = std::move(info);
  wake_all();
}

// Runs inside ngtcp2_conn_read_pkt when the handshake completes. It refuses when no ALPN id was
// chosen or it differs from the configured one, and otherwise lets after_handshake decide; a
// refusal leaves the state unchanged.
void ConnImpl::handshake_done_locked() {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != tls->alpn) {
    tls_refusal = "no application protocol";
  } else if (tls->after_handshake) {
    tls_refusal = tls->after_handshake(session);
  }
  if (!tls_refusal.empty()) return;  // read_locked closes after read_pkt returns
  state = State::open;
  established = true;
  handshake_n.notify();
}

// Largest datagram payload sendable now. With an 8-byte destination id the overhead is 34 bytes,
// so a 1200-byte path payload gives 1166. That is then capped so payload plus 5 fits the peer's
// frame limit: a limit of 1000 gives 995.
std::optional<std::size_t> ConnImpl::max_datagram_locked() const {
  if (!conn || state != State::open) return std::nullopt;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn);
  if (!p || p->max_datagram_frame_size == 0) return std::nullopt;
  const std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
  // short header, packet number, AEAD tag, frame type and length
  const std::size_t overhead = 1 + dcid->datalen + 4 + 16 + 1 + 4;
  std::size_t n = payload > overhead ? payload - overhead : 0;
  if (p->max_datagram_frame_size < n + 5) n = p->max_datagram_frame_size > 5 ? p->max_datagram_frame_size - 5 : 0;
  return n;
}

bool ConnImpl::send_packet_locked(const ngtcp2_path& path, const std::uint8_t* data,
                                  std::size_t len, std::optional<std::size_t> segment) {
  const udp::endpoint dest = endpoint_of(path.remote);
  // A segmented send counts its segments rounded up: 3000 bytes at 1200 per segment counts 3
  // packets.
  packets_sent += segment ? (len + *segment - 1) / *segment : 1;
  return ep->send_locked(dest, data, len, source_of(endpoint_of(path.local)), segment);
}

// Entry point for each datagram routed to this connection. Gone, draining and silent connections
// ignore it, and a closing one answers with its stored close packet. Otherwise ngtcp2 reads it,
// then the connection flushes at once or sets flush_due for a later flush.
void ConnImpl::read_locked(std::span<const std::uint8_t> d, const udp::endpoint& from,
                           const std::optional<asio::ip::address>& to, bool flush) {
  if (state == State::gone || state == State::draining) return;
  if (silent) return;
  if (state == State::closing) {
    if (!close_packet.empty())
      ep->send_locked(remote, close_packet.data(), close_packet.size(), source_of(local));
    return;
  }
  ngtcp2_sockaddr_union from_sa;
  socklen_t from_len;
  udp::endpoint src = from;
  // A v4 source on a v6 socket is mapped as in the constructor, so the path matches the stored
  // remote.
  if (ep->local.address().is_v6() && src.address().is_v4()) {
    src = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, src.address().to_v4()),
                        src.port());
  }
  sockaddr_of(src, from_sa, from_len);
  ngtcp2_path path{{&local_sa_.sa, local_len_}, {&from_sa.sa, from_len}, nullptr};
  // A server's datagram arrives on the address the client chose, which the path must name. A
  // client's path keeps the socket's own address: it was dialled from that, not from whichever
  // address the kernel picked.
  ngtcp2_sockaddr_union to_sa;
  socklen_t to_len;
  if (auto at = server ? contacted(ep->local, to) : std::nullopt) {
    sockaddr_of(*at, to_sa, to_len);
    path.local = {&to_sa.sa, to_len};
  }
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d.data(), d.size(), now_ts());
  if (rv == 0 && tls_refusal.empty()) {
    if (flush) flush_locked();
    else flush_due = true;
    return;
  }
  if (rv == 0) {
    // The handshake completed but the peer is not acceptable.
    CloseInfo info{CloseInfo::Kind::tls, 0, tls_refusal, false};
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // The reason text is passed with length 0, so the peer sees only the alert while the local
    // close info keeps the text.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, 40, reinterpret_cast<const std::uint8_t*>(tls_refusal.data()), 0);
    set_closed_locked(std::move(info));
    enter_closing_locked(ccerr);
    return;
  }
  // The peer closed: its code and reason become the close info, marked as by the peer, and the
  // connection drains, sending nothing, for three PTOs.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    CloseInfo info;
    info.by_peer = true;
    info.code = ccerr.error_code;
    info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                    ? CloseInfo::Kind::application
                    : CloseInfo::Kind::transport;
    set_closed_locked(std::move(info));
    state = State::draining;
    close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
    update_timer_locked();
    return;
  }
  // ngtcp2 wants the connection dropped without a close packet, so it finishes at once.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    set_closed_locked(CloseInfo{CloseInfo::Kind::transport, 0, "", false});
    finish_locked();
    return;
  }
  // Any other error closes with a CONNECTION_CLOSE.
  fail_locked(rv);
}

// Closes after a library error. On the wire, a crypto error with a TLS alert sends that alert and
// anything else sends the mapped transport error.
void ConnImpl::fail_locked(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  const std::uint8_t alert = conn ? ngtcp2_conn_get_tls_alert(conn) : 0;
  if (liberr == NGTCP2_ERR_CRYPTO && alert != 0) {
    // The peer learns why from the alert GnuTLS chose (CRYPTO_ERROR 0x100 + alert).
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  CloseInfo info;
  // For TLS failures the local reason is the first that exists: the refusal text, the GnuTLS
  // error, the alert name, then ngtcp2's error text.
  if (liberr == NGTCP2_ERR_CRYPTO || !tls_refusal.empty()) {
    info.kind = CloseInfo::Kind::tls;
    const int tls_err = conn ? ngtcp2_conn_get_tls_error(conn) : 0;
    if (!tls_refusal.empty()) {
      info.reason = tls_refusal;
    } else if (tls_err != 0) {
      info.reason = gnutls_strerror(tls_err);
    } else if (alert != 0) {
      info.reason = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    } else {
      info.reason = ngtcp2_strerror(liberr);
    }
  } else {
    info.kind = CloseInfo::Kind::transport;
    info.code = ccerr.error_code;
    info.reason = ngtcp2_strerror(liberr);
  }
  set_closed_locked(std::move(info));
  enter_closing_locked(ccerr);
}

// Application close, once only: ignored while closing, draining or gone. The reason goes both to
// the peer and into the local close info.
void ConnImpl::close_app_locked(std::uint64_t code, std::string_view reason,
                                CloseInfo::Kind kind) {
  if (state == State::closing || state == State::draining || state == State::gone) return;
  set_closed_locked(CloseInfo{kind, code, std::string(reason), false});
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing_locked(ccerr);
}

// Writes one CONNECTION_CLOSE, sends it, and keeps it in close_packet so read_locked can repeat it
// until three PTOs pass. Without conn, or when nothing was written, the connection finishes at
// once.
void ConnImpl::enter_closing_locked(const ngtcp2_connection_close_error& ccerr) {
  if (!conn) {
    finish_locked();
    return;
  }
  state = State::closing;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_packet.resize(kMaxPacket);
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn, &ps.path, &pi, close_packet.data(), close_packet.size(), &ccerr, now_ts());
  if (n > 0) {
    close_packet.resize(static_cast<std::size_t>(n));
    send_packet_locked(ps.path, close_packet.data(), close_packet.size());
    close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
    update_timer_locked();
  } else {
    close_packet.clear();
    finish_locked();
  }
}

// Final step: marks the connection gone, sets a local close reason if none was set, wakes the
// waiters and the timer coroutine so it exits, then asks the endpoint to drop the connection.
void ConnImpl::finish_locked() {
  if (state == State::gone) return;
  state = State::gone;
  if (!close_info) close_info = CloseInfo{CloseInfo::Kind::local, 0, "", false};
  wake_all();
  timer_kick.notify();
  ep->remove_conn_locked(this);
}

// Like finish_locked, but clears the id list and does not call remove_conn_locked.
void ConnImpl::abandon_locked() {
  if (state == State::gone) return;
  state = State::gone;
  if (!close_info) close_info = CloseInfo{CloseInfo::Kind::local, 0, "", false};
  cids.clear();
  wake_all();
  timer_kick.notify();
}

// Run by the timer coroutine once the next expiry has passed. A silent connection times out at
// silent_deadline, and a closing or draining one finishes at close_deadline. An open one lets
// ngtcp2 handle its timers, where an idle close ends as timed_out, and then flushes whatever
// ngtcp2 prepared.
void ConnImpl::on_timer_locked() {
  const ngtcp2_tstamp now = now_ts();
  if (state == State::gone) return;
  if (silent) {
    if (now >= silent_deadline) {
      set_closed_locked(CloseInfo{CloseInfo::Kind::timed_out, 0, "", false});
      finish_locked();
    }
    return;
  }
  if (state == State::closing || state == State::draining) {
    if (now >= close_deadline) finish_locked();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    set_closed_locked(CloseInfo{CloseInfo::Kind::timed_out, 0, "", false});
    finish_locked();
    return;
  }
  if (rv != 0) {
    fail_locked(rv);
    return;
  }
  flush_locked();
}

// UINT64_MAX means no deadline: the coroutine then waits only for timer_kick.
ngtcp2_tstamp ConnImpl::next_expiry_locked() const {
  if (state == State::gone) return UINT64_MAX;
  if (silent) return silent_deadline;
  if (state == State::closing || state == State::draining) return close_deadline;
  return ngtcp2_conn_get_expiry(conn);
}

// Only an earlier deadline kicks the coroutine. With 100 ms armed and 200 ms next there is no
// kick, because the coroutine recomputes when the armed timer fires.
void ConnImpl::update_timer_locked() {
  const ngtcp2_tstamp next = next_expiry_locked();
  if (next < armed) {
    armed = next;
    timer_kick.notify();
  }
}

// One coroutine per connection, holding self so the connection lives while it runs. It reads the
// next expiry under the lock, waits for that time or a kick, runs on_timer_locked if the expiry
// has passed, and leaves once the state is gone.
void ConnImpl::start_timer() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  // Posted: co_spawn may run the coroutine inline, and the caller holds the mutex.
  boost::asio::post(ep->strand, [self] {
  boost::asio::co_spawn(
      self->ep->strand,
      [self]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(self->ep->strand);
        for (;;) {
          ngtcp2_tstamp expiry;
          {
            std::lock_guard lock(self->mu);
            if (self->state == State::gone) break;
            expiry = self->next_expiry_locked();
            self->armed = expiry;
          }
          if (expiry == UINT64_MAX) {
            co_await self->timer_kick.wait();
          } else {
            // Expiry nanoseconds map back onto steady_clock, the clock now_ts reads.
            const auto at = std::chrono::steady_clock::time_point(
                std::chrono::nanoseconds(static_cast<std::int64_t>(expiry)));
            timer.expires_at(at);
            // A kick ends the wait early, so an earlier deadline or the gone state is seen at
            // once.
            co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                      self->timer_kick.wait());
          }
          std::lock_guard lock(self->mu);
          if (self->state == State::gone) break;
          // Rechecked because a kick can come before the deadline.
          if (now_ts() >= self->next_expiry_locked()) self->on_timer_locked();
        }
      },
      boost::asio::detached);
  });
}

// Packets per batch are at least 1 and at most the least of the socket's segment limit,
// kMaxBatchBytes / pkt_size and the send quantum / pkt_size: a quantum of 6000 with 1200-byte
// packets allows 5. Queued datagrams go first while the connection is open, then streams.
bool ConnImpl::write_streams_locked() {
  // Returns false when the socket would block.
  ngtcp2_tstamp ts = now_ts();
  // A stream blocked by flow control records this pass's number and is skipped until the next
  // flush.
  ++flush_gen;
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  const std::size_t pkt_size = std::min(max_payload, kMaxPacket);
  TxBatch batch;
  batch.max_count = std::max<std::size_t>(
      1, std::min({ep->socket->max_transmit_segments(), kMaxBatchBytes / pkt_size,
                   ngtcp2_conn_get_send_quantum(conn) / pkt_size}));
  tx_buf.resize(batch.max_count * pkt_size);
  for (;;) {
    std::uint8_t* buf = tx_buf.data() + batch.used;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = 0;
    if (!dgram_out.empty() && state == State::open) {
      ngtcp2_vec v{dgram_out.front().data(), dgram_out.front().size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, pkt_size, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // A datagram too large for any packet (INVALID_ARGUMENT) is dropped rather than retried on
      // each flush.
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
        dgram_out_bytes -= dgram_out.front().size();
        dgram_out.pop_front();
      }
      // WRITE_MORE: the datagram is in the packet and there is room, so the packet keeps filling.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (nwrite < 0) {
        fail_locked(static_cast<int>(nwrite));
        return true;
      }
      if (nwrite == 0 && !accepted) {
        // Congestion or pacing: nothing more goes out now.
        return send_batch_locked(batch, ts);
      }
      if (nwrite > 0) {
        if (!add_packet_locked(batch, ps.path, static_cast<std::size_t>(nwrite), ts)) return false;
        continue;
      }
      continue;
    }
    // Pick the first ready stream, highest priority first, not blocked in this pass.
    StreamState* s = nullptr;
    for (auto& [prio, q] : ready) {
      for (StreamState* c : q) {
        if (c->blocked_gen != flush_gen) {
          s = c;
          break;
        }
      }
      if (s) break;
    }
    // Up to 16 vectors from the first unsent byte. With chunks_base 0, chunks of 100 and 200 and
    // sent at 150, the first chunk is skipped and the second gives 150 bytes after skipping 50.
    ngtcp2_vec vecs[16];
    std::size_t nv = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::uint64_t off = s->chunks_base;
      for (auto& c : s->chunks) {
        const std::uint64_t end = off + c.size();
        if (end > s->sent && nv < 16) {
          const std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
          vecs[nv++] = ngtcp2_vec{c.data() + skip, c.size() - skip};
        }
        off = end;
      }
      std::uint64_t in_vecs = 0;
      for (std::size_t i = 0; i < nv; ++i) in_vecs += vecs[i].len;
      // The FIN goes with the data only when these vectors reach the end of written data; with
      // more than 16 chunks pending, it waits for a later packet.
      if (s->fin_wanted && !s->fin_sent && s->sent + in_vecs == s->written)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // With sid -1 and no vectors, the call still writes ACKs, retransmissions and control frames.
    ngtcp2_ssize datalen = -1;
    nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, pkt_size, &datalen, flags, sid,
                                       vecs, nv, ts);
    if (s && datalen >= 0) {
      s->sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      // Equal priorities take turns, except one-way streams: each carries one message, and the
      // oldest goes out whole first. A reader taking them in order then never waits for bytes
      // that the connection's credit, held by later streams' halves, would not let through.
      if (s->bidi) {
        unready_locked(s);
        mark_ready_locked(s);
      } else if (s->sent == s->written && (!s->fin_wanted || s->fin_sent)) {
        unready_locked(s);
      }
    }
    if (nwrite < 0) {
      // Only this stream is blocked; others may still send in this pass.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked_gen = flush_gen;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) peer_stopped_locked(s);
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      fail_locked(static_cast<int>(nwrite));
      return true;
    }
    if (nwrite == 0) return send_batch_locked(batch, ts);
    // false means the socket would block, so the flush stops.
    if (!add_packet_locked(batch, ps.path, static_cast<std::size_t>(nwrite), ts)) return false;
  }
}

// The packet ngtcp2 has just written at the batch's end joins the batch when it has the batch's
// path and is no longer than its first packet; a shorter one closes it. Otherwise the batch goes
// out first and the packet starts the next one.
bool ConnImpl::add_packet_locked(TxBatch& b, const ngtcp2_path& path, std::size_t len,
                                 ngtcp2_tstamp& ts) {
  // Example: a batch of 1200-byte packets on path P; a 1250-byte packet or another path sends the
  // batch first.
  if (b.count > 0 && (len > b.segment || !ngtcp2_path_eq(&b.ps.path, &path))) {
    const std::size_t at = b.used;
    const bool sent = send_batch_locked(b, ts);
    // The new packet was written right after the batch; it moves to the buffer's start, where the
    // next batch begins.
    std::memmove(tx_buf.data(), tx_buf.data() + at, len);
    if (!sent) {
      // ngtcp2 counts this packet as sent: it waits behind the batch instead of being lost.
      ep->hold_locked(endpoint_of(path.remote), tx_buf.data(), len,
                      source_of(endpoint_of(path.local)));
      ++packets_sent;
      return false;
    }
  }
  // The first packet fixes the batch's path and segment size.
  if (b.count == 0) {
    ngtcp2_path_storage_zero(&b.ps);
    ngtcp2_path_copy(&b.ps.path, &path);
    b.segment = len;
  }
  b.used += len;
  ++b.count;
  // A shorter packet can only be last in a segmented send, so it closes the batch: 1200, 1200 and
  // 800 go out as one send.
  if (b.count == b.max_count || len < b.segment) return send_batch_locked(b, ts);
  return true;
}

// Sends the batch, then tells ngtcp2 when, so that it paces what follows: until the time it
// sets, writing gives nothing and the connection's timer wakes the next flush.
bool ConnImpl::send_batch_locked(TxBatch& b, ngtcp2_tstamp& ts) {
  if (b.count == 0) return true;
  // A single packet goes without segmentation.
  const std::optional<std::size_t> segment =
      b.count > 1 ? std::optional<std::size_t>(b.segment) : std::nullopt;
  const bool sent = send_packet_locked(b.ps.path, tx_buf.data(), b.used, segment);
  // ts is refreshed after the send so the next packets carry the current time.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  ts = now_ts();
  b.count = 0;
  b.used = 0;
  return sent;
}

// Writes only while handshaking or open and not silent, and skips writing while the endpoint's
// socket is blocked; the timer is updated either way.
void ConnImpl::flush_locked() {
  if (state != State::handshaking && state != State::open) return;
  if (silent) return;
  if (!conn) return;
  if (!ep->write_blocked) write_streams_locked();
  update_timer_locked();
}

}  // namespace quic
