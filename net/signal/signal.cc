/*
 * Builds and runs one relay connection. connect_relay runs open_stream on a fresh strand, which
 * connects TCP under one shared deadline, optionally adds web TLS, does the WebSocket handshake,
 * then the pinned inner TLS handshake and an Ed25519 signature check, each step bounded by a
 * Watchdog that closes the socket. The opened layers move into a shared Conn, and three coroutines
 * start on its strand: write_loop drains the outgoing channel onto the stream, tick_loop adds
 * keep-alives to that channel, and read_loop parses frames into the event queue or the sink.
 * Signal::send and forward_loop feed the outgoing channel, and await_answer takes from the event
 * queue. Conn::stop, dispatched by the Signal's destructor, closes the socket and both channels
 * and cancels the ticker; its stopped flag keeps read_loop from posting an end mark and
 * data_sender from starting forwarders.
 */
#include "net/signal/signal.h"

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "net/resolve/channel_wait.h"
#include "net/resolve/resolve.h"
#include "net/signal/url.h"
#include "net/signal/ws_stream.h"

namespace relay_signal {
namespace {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using OutQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, RelayFrame)>;
// Completion token that makes every await yield a tuple whose first element is the error code,
// instead of throwing, so each loop inspects the code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

spdlog::logger& logger() {
  // The heap-held shared_ptr is never deleted, so the returned reference stays valid even while
  // static objects are being destroyed at exit.
  static auto* kept = new std::shared_ptr<spdlog::logger>(base::log::get("zelmar_net::internet::signal"));
  return **kept;
}

base::Error net_error(std::string text) { return base::Error(std::move(text), base::ErrorKind::net); }

// Plain EOF and a TLS peer that closes without close_notify (stream_truncated) both count as a
// clean end of the connection, not as a failure to log.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Closes a socket when a step runs out of time, which aborts whatever runs on it. The socket,
// the timer and the step share one strand, so a step that has finished is never cut.
class Watchdog {
 public:
  // The handler copies the shared State, so it may run after the Watchdog is gone; it touches the
  // socket reference only while done is false, so the socket must outlive the Watchdog.
  Watchdog(const Strand& strand, std::chrono::steady_clock::duration limit, tcp::socket& socket)
      : timer_(strand, limit) {
    timer_.async_wait([state = state_, &socket](boost::system::error_code ec) {
      if (ec || state->done) return;
      state->fired = true;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  }
  // Setting done before cancel matters: if the timer already expired and its handler is queued
  // with a success code, cancel cannot change that code, and only the flag stops it closing a
  // socket whose step has finished.
  ~Watchdog() {
    state_->done = true;
    timer_.cancel();
  }
  // Lets the caller tell a timeout from any other error after the step fails, since both surface
  // as an error code from the aborted operation.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool done = false;
    bool fired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

// Strips the brackets of an IPv6 literal, for example "[::1]" becomes "::1"; anything without a
// bracket at both ends is returned unchanged.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// IPv4 and IPv6 literals parse here; open_stream sends no TLS server name for them but still
// verifies the certificate against them.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A DNS name a TLS client may send as its server name.
bool is_dns_name(std::string_view name) {
  // A single trailing dot is dropped first, so "relay.example." checks as "relay.example".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (char c : name) {
    if (c == '.') {
      // A dot closes a label: an empty label (leading dot or "..") or one ending in a hyphen
      // fails, for example "a-.b".
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      // Letters, digits, hyphen and underscore are allowed; a label may not start with a hyphen
      // and may hold at most 63 characters, on top of the 253-character total checked above.
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    prev = c;
  }
  // Catches a hyphen at the end of the last label, which no following dot would check.
  return prev != '-';
}

}  // namespace

// Connection state shared through shared_ptr by the Signal, the three loops and each forwarder.
// The context and TLS fields are declared before stream, so the stream that refers to them is
// destroyed first.
struct Signal::Conn {
  // Both channels run on the connection's strand, the outgoing one holding up to 1024 frames and
  // the event one up to 64 messages.
  explicit Conn(Strand s) : strand(std::move(s)), out(strand, kOutgoingQueue), events(strand, kEventQueue) {}

  Strand strand;
  std::unique_ptr<asio::ssl::context> web_ctx;
  RelayTls tls;
  std::unique_ptr<asio::ssl::stream<WsStream>> stream;
  OutQueue out;
  EventQueue events;
  std::shared_ptr<DataSink> sink;
  asio::cancellation_signal ticker;                  // ends the keep-alive ticks
  bool stopped = false;
  bool ended = false;  // the event queue reported its end to the holder

  // Ends the writer: later and waiting sends fail "cita cerrada"; queued frames are dropped.
  void close_out() {
    // close makes later sends fail; cancel wakes senders and the receiver already waiting, so
    // write_loop's receive returns an error and ends it.
    out.close();
    out.cancel();
  }

  void stop() {
    // The flag is set first so each loop woken by the closes below sees that the holder stopped,
    // and read_loop then posts no end mark.
    stopped = true;
    boost::system::error_code ignored;
    // Closing the socket aborts any read or write pending on the stream, which ends read_loop and
    // write_loop.
    stream->next_layer().socket().close(ignored);
    close_out();
    events.close();
    events.cancel();
    // Cancels tick_loop's timer wait through the slot bound when it was spawned.
    ticker.emit(asio::cancellation_type::terminal);

  }
};

namespace {

asio::awaitable<bool> write_one(Signal::Conn& c, const RelayFrame& frame) {
  // A frame that cannot be encoded counts as a failed write and ends the writer; the header names
  // a frame over the limit as such a case.
  auto bytes = encode_frame(frame);
  if (!bytes) co_return false;
  // async_write returns only once every byte is written or an error occurs, so success means the
  // whole frame went out.
  auto [ec, n] = co_await asio::async_write(*c.stream, asio::buffer(*bytes), kTuple);
  co_return !ec;
}

// The 20 s interval: its first tick is due at once and taken, so the first keep-alive goes at
// 20 s. Keep-alives join the outgoing queue, so a tick that fell due while the writer was busy is
// written as soon as the writer gets to it, never skipped.
asio::awaitable<void> tick_loop(std::shared_ptr<Signal::Conn> c) {
  asio::steady_timer tick(c->strand);
  // Deadlines are advanced from a fixed start rather than from now, so delays do not accumulate:
  // with ticks due at 20 s and 40 s, a send that blocks from 20 s to 45 s makes the next wait
  // finish at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += kKeepAlive;
    tick.expires_at(next);
    auto [ec] = co_await tick.async_wait(kTuple);
    // A closed outgoing queue means the writer has ended, so no keep-alive is queued after that.
    if (ec || c->stopped || !c->out.is_open()) co_return;
    RelayFrame keep_alive{RelayFrame::KeepAlive{}};
    auto [sec] = co_await c->out.async_send(boost::system::error_code{}, std::move(keep_alive), kTuple);
    if (sec) co_return;
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<Signal::Conn> c) {
  for (;;) {
    // Blocks only for the first frame of a batch; the inner loop then takes frames already queued
    // without waiting.
    auto [ec, frame] = co_await c->out.async_receive(kTuple);
    if (ec) break;
    if (!co_await write_one(*c, frame)) break;
    bool failed = false;
    for (;;) {
      std::optional<RelayFrame> more;
      // try_receive calls the handler only when a frame or an error is ready; an error leaves more
      // empty, ending the batch, and the next async_receive reports it.
      c->out.try_receive([&](boost::system::error_code rec, RelayFrame f) {
        if (!rec) more = std::move(f);
      });
      if (!more) break;
      if (!co_await write_one(*c, *more)) {
        failed = true;
        break;
      }
    }
    // Each write went out whole; nothing is buffered below, so there is nothing to flush.
    if (failed) break;
  }
  // Whatever ended the writer, later sends must fail and keep-alives must stop, so the queue is
  // closed and the ticker cancelled here.
  c->close_out();
  c->ticker.emit(asio::cancellation_type::terminal);
  if (!c->stopped) {
    boost::system::error_code ignored;
    // When the holder did not stop the connection, the writer's end half-closes TCP, telling the
    // relay nothing more will be sent while the reader keeps receiving.
    c->stream->next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

asio::awaitable<void> read_loop(std::shared_ptr<Signal::Conn> c) {
  // The header buffer is fixed in size and the body buffer is reused, resized to each frame's
  // length.
  std::array<std::uint8_t, kFrameHeader> header{};
  std::vector<std::uint8_t> body;
  std::optional<base::Error> failure;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(*c->stream, asio::buffer(header), kTuple);
    if (ec) {
      // A clean end leaves failure empty, so nothing is logged and the end mark still follows.
      if (!is_end_of_stream(ec)) failure = net_error(ec.message());
      break;
    }
    auto h = parse_header(header);
    if (!h) {
      failure = std::move(h).error();
      break;
    }
    body.resize(h->length);
    if (h->length > 0) {
      auto [bec, m] = co_await asio::async_read(*c->stream, asio::buffer(body), kTuple);
      if (bec) {
        // Unlike at a header boundary, the connection ending inside a body is a failure.
        failure = net_error(is_end_of_stream(bec) ? "fin de la conexión dentro de una trama" : bec.message());
        break;
      }
    }
    auto f = parse_body(h->kind, body);
    if (!f) {
      failure = std::move(f).error();
      break;
    }
    // Kind 1 payloads are decoded as relay messages and kind 2 payloads go to the sink with their
    // channel; frames of any other kind are read and ignored.
    if (f->kind == 1) {
      auto msg = proto::FromRelay::from_slice(f->payload);
      if (!msg) {
        // A message that does not decode is logged and skipped; the connection stays open.
        logger().debug("cita: mensaje desconocido ({})", msg.error().display());
        continue;
      }
      std::optional<proto::FromRelay> event(std::move(*msg));
      // The send waits while the 64-slot queue is full, which also stalls channel data; an error
      // means stop closed the queue, so the reader leaves without an end mark.
      auto [sec] = co_await c->events.async_send(boost::system::error_code{}, std::move(event), kTuple);
      if (sec) co_return;
    } else if (f->kind == 2 && c->sink) {
      // deliver runs on the strand and must return without waiting, since the reader reads nothing
      // more until it does.
      c->sink->deliver(f->chan, f->payload);
    }
  }
  // A stopped connection has no holder waiting for events, so no end is reported.
  if (c->stopped) co_return;
  if (failure) logger().debug("cita: {}", failure->display());
  // The end mark goes behind the messages still queued.
  std::optional<proto::FromRelay> end_mark;
  // The empty optional is the end mark that await_answer turns into the closed error.
  co_await c->events.async_send(boost::system::error_code{}, std::move(end_mark), kTuple);
}

asio::awaitable<void> forward_loop(std::shared_ptr<Signal::Conn> c, std::shared_ptr<mux::RelayReceiver> q) {
  for (;;) {
    // An empty item ends the loop, which per data_sender happens when the last sender is gone.
    auto item = co_await q->receive();
    if (!item || c->stopped) co_return;
    // A named frame: GCC 12 destroys a temporary built inside a co_await twice.
    RelayFrame frame{RelayFrame::Data{item->channel, std::move(item->bytes)}};
    // Datagrams share the outgoing queue with text frames and keep-alives, so a full queue makes
    // this forwarder wait, and its own 512-slot queue fills behind it.
    auto [sec] = co_await c->out.async_send(boost::system::error_code{}, std::move(frame), kTuple);
    if (sec) co_return;
  }
}

// Carries the layers out of open_stream; as in Conn, stream is declared last so it is destroyed
// before the contexts it uses.
struct Opened {
  std::unique_ptr<asio::ssl::context> web_ctx;
  RelayTls tls;
  std::unique_ptr<asio::ssl::stream<WsStream>> stream;
};

base::Error no_answer_from(const RelayUrl& u) {
  return net_error("conectar: " + u.host + ":" + std::to_string(u.port) + " no contesta");
}

asio::awaitable<base::Result<tcp::socket>> open_tcp(const Strand& strand, const RelayUrl& u) {
  // One 6 s deadline covers the lookup and every connect attempt: if the lookup takes 1 s and the
  // first address fails after 2 s, the second gets the remaining 3 s.
  const auto deadline = std::chrono::steady_clock::now() + kTcpLimit;
  auto addrs = co_await resolve::lookup(bare_host(u.host), kTcpLimit);
  if (!addrs) {
    // A lookup timeout is reported like a connect timeout, naming the host and port.
    if (addrs.error().message() == resolve::kErrTimeout) co_return base::fail(no_answer_from(u));
    co_return base::fail(std::move(addrs).error());
  }
  std::optional<base::Error> last;
  for (const auto& a : *addrs) {
    tcp::socket sock(strand);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The Watchdog closes sock at the deadline, aborting the connect; it is declared after sock so
    // it is destroyed first.
    Watchdog dog(strand, left, sock);
    auto [ec] = co_await sock.async_connect(tcp::endpoint(a, u.port), kTuple);
    if (!ec) {
      boost::system::error_code ignored;
      // Nagle is disabled because every frame is written whole; failing to set the option does not
      // fail the connection.
      sock.set_option(tcp::no_delay(true), ignored);
      co_return std::move(sock);
    }
    if (dog.fired()) break;
    last = base::Error(ec.message(), base::ErrorKind::io);
  }
  // A real connect error, such as a refusal, is reported only when time remains; a timeout or an
  // empty address list gives the no-answer error.
  if (last && std::chrono::steady_clock::now() < deadline) co_return base::fail(std::move(*last));
  co_return base::fail(no_answer_from(u));
}

template <class Ws>
asio::awaitable<base::Result<void>> ws_handshake(const Strand& strand, Ws& ws, const RelayUrl& u) {
  namespace websocket = beast::websocket;
  // The decorator removes the User-Agent header from the upgrade request.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  Watchdog dog(strand, kHandshakeLimit, beast::get_lowest_layer(ws));
  // The Host value keeps the URL's host as written, brackets of an IPv6 literal included.
  auto [ec] = co_await ws.async_handshake(u.host + ":" + std::to_string(u.port), u.path, kTuple);
  if (!ec) co_return base::Result<void>{};
  if (dog.fired()) co_return base::fail(net_error(std::string(kErrNoAnswer)));
  co_return base::fail(base::Error::wrap(std::string(kErrWebSocket), net_error(ec.message()), base::ErrorKind::net));
}

asio::awaitable<base::Result<Opened>> open_stream(Strand strand, std::string url_text, Pin pin,
                                                  identity::Identity id) {
  auto u = parse_url(url_text);
  if (!u) co_return base::fail(net_error(std::string(kErrBadAddress) + ": " + url_text));
  auto sock = co_await open_tcp(strand, *u);
  if (!sock) co_return base::fail(std::move(sock).error());

  Opened out;
  std::optional<WsStream> ws;
  if (u->secure) {
    const std::string host = bare_host(u->host);
    const bool literal = is_ip_literal(host);
    // A non-literal host that is not a valid DNS name fails before any TLS work.
    if (!literal && !is_dns_name(host)) co_return base::fail(net_error(std::string(kErrBadServerName)));
    auto ctx = web_tls_config();
    if (!ctx) co_return base::fail(std::move(ctx).error());
    out.web_ctx = std::move(*ctx);
    auto tws = std::make_unique<TlsWs>(std::move(*sock), *out.web_ctx);
    auto& tls = tws->next_layer();
    // Server names go only for DNS names, since TLS does not carry IP literals in SNI; the
    // verification callback below checks the certificate against either form.
    if (!literal) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
    {
      // The block scopes the Watchdog so it is disarmed as soon as the web TLS handshake ends, and
      // the WebSocket step gets its own 8 s.
      Watchdog dog(strand, kHandshakeLimit, beast::get_lowest_layer(*tws));
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (ec) {
        if (dog.fired()) co_return base::fail(net_error(std::string(kErrNoAnswer)));
        co_return base::fail(base::Error::wrap(std::string(kErrWebTls), net_error(ssl_error_text(ec)),
                                               base::ErrorKind::net));
      }
    }
    auto hs = co_await ws_handshake(strand, *tws, *u);
    if (!hs) co_return base::fail(std::move(hs).error());
    ws.emplace(std::move(tws));
  } else {
    auto pws = std::make_unique<PlainWs>(std::move(*sock));
    auto hs = co_await ws_handshake(strand, *pws, *u);
    if (!hs) co_return base::fail(std::move(hs).error());
    ws.emplace(std::move(pws));
  }

  // The inner context is made for each connection, so its PinnedRelay's refusal text belongs to
  // this handshake alone.
  auto tls = relay_tls_config(id, pin);
  if (!tls) co_return base::fail(std::move(tls).error());
  out.tls = std::move(*tls);
  // The inner TLS runs over the WebSocket stream, whichever kind it is.
  out.stream = std::make_unique<asio::ssl::stream<WsStream>>(std::move(*ws), *out.tls.ctx);
  // The inner handshake sends a fixed server name, never the URL's host.
  SSL_set_tlsext_host_name(out.stream->native_handle(), std::string(kInnerServerName).c_str());
  {
    Watchdog dog(strand, kHandshakeLimit, out.stream->next_layer().socket());
    auto [ec] = co_await out.stream->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (ec) {
      if (dog.fired()) co_return base::fail(net_error(std::string(kErrInnerSilent)));
      // A refusal recorded by the pin check explains the failure better than OpenSSL's generic
      // text; an empty one means the handshake failed for another reason.
      const std::string cause = out.tls.pinned->refusal.empty() ? ssl_error_text(ec) : out.tls.pinned->refusal;
      co_return base::fail(base::Error::wrap(std::string(kErrInnerTls), net_error(cause), base::ErrorKind::net));
    }
  }
  // Even after a successful handshake, a peer that did not sign it with Ed25519 is refused.
  if (auto sig = check_peer_signature(out.stream->native_handle()); !sig) {
    co_return base::fail(base::Error::wrap(std::string(kErrInnerTls), std::move(sig).error(), base::ErrorKind::net));
  }
  co_return std::move(out);
}

}  // namespace

base::Error closed_error() { return net_error(std::string(kErrClosed)); }

Signal::~Signal() {
  // A moved-from Signal holds no connection and has nothing to stop.
  if (!conn_) return;
  // stop is dispatched onto the strand so it runs serialized with the loops; the lambda's copy
  // keeps Conn alive until it has run.
  asio::dispatch(conn_->strand, [c = conn_] { c->stop(); });
}

asio::awaitable<base::Result<void>> Signal::send(const proto::ToRelay& msg) {
  RelayFrame frame = text_frame(msg);  // before the first suspension: `msg` is the caller's
  auto [ec] = co_await conn_->out.async_send(boost::system::error_code{}, std::move(frame), kTuple);
  // The only send failure is a closed queue, which means the writer has ended.
  if (ec) co_return base::fail(closed_error());
  co_return base::Result<void>{};
}

mux::RelaySender Signal::data_sender() {
  // Each call makes a new queue and forwarder, so several Mux routes may each hold their own
  // sender.
  auto [sender, receiver] = mux::relay_queue(conn_->strand, kDataQueue);
  // A forwarder is not cancelled when the Signal goes (cancelling a wait on Boost 1.81's channels
  // is unsafe): it ends at its next datagram, which finds the outgoing queue closed, or when the
  // Mux lets go of the last sender.
  asio::dispatch(conn_->strand, [c = conn_, r = std::make_shared<mux::RelayReceiver>(std::move(receiver))] {
    // stopped is read on the strand; when the connection has already stopped, no forwarder starts
    // and the receiver is released with the lambda.
    if (!c->stopped) asio::co_spawn(c->strand, forward_loop(c, r), asio::detached);
  });
  return sender;
}

EventQueue& Signal::events() { return conn_->events; }
// Set only by await_answer, once it has reported the end.
bool Signal::ended() const { return conn_->ended; }

asio::awaitable<base::Result<Signal>> connect_relay(std::string_view url, const Pin& pin,
                                                    const identity::Identity& id,
                                                    std::shared_ptr<DataSink> sink) {
  auto ex = co_await asio::this_coro::executor;
  // A new strand per connection serializes its reads, writes, timers and Watchdogs.
  Strand strand = asio::make_strand(ex);
  // open_stream runs on the same strand as its sockets and timers, as Watchdog needs.
  auto opened = co_await asio::co_spawn(strand, open_stream(strand, std::string(url), pin, id), asio::use_awaitable);
  if (!opened) co_return base::fail(std::move(opened).error());
  auto conn = std::make_shared<Signal::Conn>(strand);
  conn->web_ctx = std::move(opened->web_ctx);
  conn->tls = std::move(opened->tls);
  conn->stream = std::move(opened->stream);
  conn->sink = std::move(sink);
  // Conn is fully filled before any loop starts, since the loops read its fields at once.
  asio::co_spawn(strand, write_loop(conn), asio::detached);
  // Binding the ticker's slot lets stop and write_loop end the tick loop through ticker.emit.
  asio::co_spawn(strand, tick_loop(conn), asio::bind_cancellation_slot(conn->ticker.slot(), asio::detached));
  asio::co_spawn(strand, read_loop(conn), asio::detached);
  co_return Signal(std::move(conn));
}

asio::awaitable<base::Result<proto::FromRelay>> await_answer(Signal& s, std::chrono::steady_clock::duration wait) {
  auto& c = *s.conn_;
  const auto closed = [&c] {
    c.ended = true;
    return base::fail(net_error(std::string(kErrRelayClosed)));
  };
  // Once the end has been reported, no more events are taken and each call fails the same way.
  if (c.ended) co_return closed();
  // The outer optional tells whether anything was taken, the inner one whether it was a message or
  // the end mark.
  std::optional<std::optional<proto::FromRelay>> got;
  const auto take = [&] {
    c.events.try_receive([&](boost::system::error_code ec, std::optional<proto::FromRelay> m) {
      // An error from a closed queue is treated as the end mark.
      got.emplace(ec ? std::nullopt : std::move(m));
    });
  };
  // Trying the queue first lets a queued message win even with a zero wait.
  take();
  if (!got) {
    const auto now = std::chrono::steady_clock::now();
    // A wait too long to add to the clock has no deadline (the sum would overflow).
    const auto deadline = wait > std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + wait;
    const auto end = co_await resolve::receive_until(
        c.events, deadline, [&](boost::system::error_code ec, std::optional<proto::FromRelay> m) {
          got.emplace(ec ? std::nullopt : std::move(m));
        });
    // At the deadline nothing has been taken, so a later call can still receive the next message.
    if (end == resolve::WaitEnd::deadline) co_return base::fail(net_error(std::string(kErrNoAnswer)));
    if (end == resolve::WaitEnd::closed) got.emplace(std::nullopt);
  }
  // Both the end mark and a closed queue mark the Signal as ended through closed.
  if (!*got) co_return closed();
  co_return std::move(**got);
}

}  // namespace relay_signal
