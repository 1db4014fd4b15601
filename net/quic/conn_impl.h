// Private to net/quic: the ngtcp2 side of endpoints and connections. Every member of
// ConnImpl and EndpointImpl suffixed _locked runs under the endpoint's mutex, which guards all
// ngtcp2 state of the endpoint and its connections; it is never held across a co_await.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/strand.hpp>

#include "net/quic/config.h"
#include "net/quic/connection.h"
#include "net/quic/datagram_socket.h"
#include "net/quic/endpoint.h"
#include "net/quic/notifier.h"

namespace quic {

inline constexpr std::size_t kCidLen = 16;
inline constexpr std::size_t kMaxPacket = 1452;
// What one segmented send may carry: an IPv4 datagram holds at most 65507 bytes.
inline constexpr std::size_t kMaxBatchBytes = 65000;
inline constexpr std::size_t kWritePiece = 1024 * 1024;
inline constexpr std::uint64_t kSendBufferMax = 32 * 1024 * 1024;
inline constexpr std::size_t kDatagramSendQueue = 1048576;
inline constexpr std::size_t kDatagramRecvQueue = 1250000;
inline constexpr std::uint64_t kMaxDatagramFrame = 65535;

ngtcp2_tstamp now_ts();

struct StreamState {
  explicit StreamState(boost::asio::any_io_executor ex, std::int64_t id)
      : id(id), recv_n(ex) {}
  std::int64_t id;
  bool local = false;
  bool bidi = true;

  // Sending: bytes from `acked` to `written` stay in `chunks` until the peer acknowledges them;
  // `sent` is how far ngtcp2 has taken them.
  std::deque<base::Bytes> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  std::uint64_t acked = 0, sent = 0, written = 0;
  bool fin_wanted = false, fin_sent = false;
  bool send_done = false;  // reset locally, or closed
  bool stopped_by_peer = false;  // the peer asked us to stop sending
  int priority = 0;
  bool in_ready = false;
  std::uint64_t blocked_gen = 0;

  // Receiving.
  std::deque<base::Bytes> rchunks;
  std::size_t rpos = 0;  // read position in rchunks.front()
  std::uint64_t rbuffered = 0;
  bool fin_received = false;
  bool recv_stopped = false;
  std::optional<std::uint64_t> reset_by_peer;

  bool closed = false;  // ngtcp2 has closed it
  Notifier recv_n;
};

class EndpointImpl;

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  enum class State { handshaking, open, closing, draining, gone };

  // `local_addr`: the address the peer contacted, when the socket reports it; the connection's
  // path starts there so that replies leave from it.
  ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, std::shared_ptr<const TlsConfig> tls,
           TransportSettings transport, udp::endpoint remote,
           std::optional<asio::ip::address> local_addr = std::nullopt);
  ~ConnImpl();

  // Creation; the connection is registered with the endpoint by the caller.
  base::Result<void> init_client_locked(std::string_view server_name);
  base::Result<void> init_server_locked(const ngtcp2_pkt_hd& hd);

  // `flush` false: what the datagram calls for is written later, by one flush_locked for all
  // the datagrams of a receive batch (flush_due says one is owed).
  void read_locked(std::span<const std::uint8_t> datagram, const udp::endpoint& from,
                   const std::optional<asio::ip::address>& to, bool flush = true);
  void flush_locked();
  void on_timer_locked();
  // Closes with an application code (before the handshake ngtcp2 sends it as a transport
  // APPLICATION_ERROR).
  void close_app_locked(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind);
  void start_timer();
  // The event loop is going away: ends at once, sending nothing, and wakes every waiter so
  // that no coroutine stays parked in this connection's signals holding it.
  void abandon_locked();

  std::shared_ptr<EndpointImpl> ep;
  std::mutex& mu;
  const bool server;
  std::shared_ptr<const TlsConfig> tls;
  TransportSettings transport;
  udp::endpoint remote;
  udp::endpoint local;  // where the path started on this side

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  State state = State::handshaking;
  bool established = false;  // the handshake completed and the peer was accepted
  std::optional<CloseInfo> close_info;
  std::string tls_refusal;
  std::vector<std::string> cids;  // routed to this connection by the endpoint
  std::uint64_t incoming_id = 0;  // server: the attempt it was accepted from

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi, incoming_uni;
  std::map<int, std::deque<StreamState*>, std::greater<int>> ready;
  std::uint64_t unacked = 0;
  std::uint64_t flush_gen = 0;
  std::uint64_t limit_bidi = 0, limit_uni = 0, limit_window = 0;

  std::deque<base::Bytes> dgram_out, dgram_in;
  std::size_t dgram_out_bytes = 0, dgram_in_bytes = 0;

  std::uint64_t packets_sent = 0, packets_lost = 0;
  bool count_lost = false;

  std::vector<std::uint8_t> close_packet;
  ngtcp2_tstamp close_deadline = 0;
  // Gone silent (Connection::go_silent): nothing is read or sent; ends timed out at the deadline.
  bool silent = false;
  ngtcp2_tstamp silent_deadline = 0;
  ngtcp2_tstamp armed = UINT64_MAX;
  bool flush_due = false;

  Notifier handshake_n, dgram_n, closed_n, timer_kick;
  // Send-buffer space freed, stream credit granted, or the connection's end.
  WaitList space_n, streams_n;
  // Streams the peer opened, one signal per kind: an acceptor woken for nothing of its own kind
  // simply waits again, so an idle accept loop sleeps instead of waking itself forever.
  Notifier incoming_bidi_n, incoming_uni_n;

  // Helpers for the callbacks and the public classes.
  StreamState* stream_locked(std::int64_t id);
  std::shared_ptr<StreamState> new_stream_locked(std::int64_t id, bool local);
  void mark_ready_locked(StreamState* s);
  void unready_locked(StreamState* s);
  void consumed_locked(StreamState* s, std::size_t n);
  void stream_closed_locked(StreamState* s);
  void peer_stopped_locked(StreamState* s);
  // Forgets the stream's bytes not yet acknowledged: they will never be sent again, so they
  // stop counting against the connection's send buffer.
  void drop_unacked_locked(StreamState* s);
  void wake_all();
  void set_closed_locked(CloseInfo info);
  std::optional<std::size_t> max_datagram_locked() const;
  void handshake_done_locked();

 private:
  base::Result<void> setup_session_locked(std::string_view server_name);
  void no_grease_locked();
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const ngtcp2_cid* odcid);
  // The packets of one flush that go out as one send (see add_packet_locked).
  struct TxBatch {
    ngtcp2_path_storage ps;
    std::size_t used = 0, count = 0, segment = 0, max_count = 1;
  };
  bool send_packet_locked(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                          std::optional<std::size_t> segment = std::nullopt);
  bool add_packet_locked(TxBatch& b, const ngtcp2_path& path, std::size_t len, ngtcp2_tstamp& ts);
  bool send_batch_locked(TxBatch& b, ngtcp2_tstamp& ts);
  void fail_locked(int liberr);
  void enter_closing_locked(const ngtcp2_connection_close_error& ccerr);
  void finish_locked();
  ngtcp2_tstamp next_expiry_locked() const;
  void update_timer_locked();
  bool write_streams_locked();

  std::vector<std::uint8_t> tx_buf;  // the packets of one batch, written in place by ngtcp2
  ngtcp2_sockaddr_union local_sa_{}, remote_sa_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket,
               std::optional<ServerConfig> server, EndpointOptions options);

  void start();
  // Routes a connection id to a connection, or forgets it.
  void add_cid_locked(const std::string& cid, const std::shared_ptr<ConnImpl>& c);
  void remove_cid_locked(const std::string& cid);
  void remove_conn_locked(ConnImpl* c);
  // False when the socket would block: the datagrams are kept and sent once it is writable.
  // `segment`: `data` is several datagrams of that size, the last possibly shorter.
  bool send_locked(const udp::endpoint& dest, const std::uint8_t* data, std::size_t len,
                   const std::optional<asio::ip::address>& source,
                   std::optional<std::size_t> segment = std::nullopt);
  // Keeps datagrams for the socket's next writable moment, behind those already waiting; for a
  // packet ngtcp2 wrote after the socket stopped taking them, which would otherwise be lost.
  void hold_locked(const udp::endpoint& dest, const std::uint8_t* data, std::size_t len,
                   const std::optional<asio::ip::address>& source);
  void refuse_locked(const ngtcp2_pkt_hd& hd, const udp::endpoint& to,
                     const std::optional<asio::ip::address>& source);
  void maybe_stop_locked();
  // The event loop is going away: the endpoint stops and lets go of every connection.
  void abandon();

  struct Attempt {
    udp::endpoint remote;
    std::optional<asio::ip::address> local;  // the address the first Initial was sent to
    std::string dcid;
    ngtcp2_pkt_hd hd{};
    std::vector<base::Bytes> datagrams;
    std::uint64_t bytes = 0;
  };

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<DatagramSocket> socket;
  std::optional<ServerConfig> server;
  EndpointOptions options;
  udp::endpoint local;

  std::mutex mu;
  std::optional<ClientConfig> client_default;
  bool closing = false;     // close() was called
  bool user_gone = false;   // the Endpoint handle was released
  bool stopped = false;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid;
  std::unordered_set<std::shared_ptr<ConnImpl>> conns;
  std::map<std::uint64_t, Attempt> attempts;
  std::unordered_map<std::string, std::uint64_t> attempt_by_dcid;
  std::deque<std::uint64_t> accept_queue;
  std::uint64_t attempts_bytes = 0;
  std::uint64_t next_attempt = 1;
  Notifier accept_n, idle_n;

  // What the socket would not take, and the connections waiting to write after it.
  struct Pending {
    udp::endpoint dest;
    base::Bytes bytes;
    std::optional<asio::ip::address> source;
    std::optional<std::size_t> segment;
  };
  std::deque<Pending> pending_send;
  bool write_blocked = false;

 private:
  boost::asio::awaitable<void> recv_loop(std::shared_ptr<EndpointImpl> self);
  boost::asio::awaitable<void> writable_wait(std::shared_ptr<EndpointImpl> self);
  void handle_datagram_locked(std::span<const std::uint8_t> d, const udp::endpoint& from,
                              const std::optional<asio::ip::address>& to);
  boost::asio::cancellation_signal stop_signal_;
  // While a receive batch is handled: the connections it read for, flushed once at its end, so
  // that the acknowledgements of a whole batch go out in one burst of packets.
  bool in_batch_ = false;
  std::vector<std::shared_ptr<ConnImpl>> due_;
};

}  // namespace quic
