/*
 * Serves tile pictures and texts over a WebSocket on loopback, using two detached threads that
 * share one TileServer through a shared pointer. The accept thread takes each connection and hands
 * it to a short-lived handshake thread. That thread checks the request path against the random
 * path, completes the upgrade and parks the client in `waiting`. The sender thread sleeps on
 * `wake` until a client waits or producers queue work, adopts the waiting client, swaps the
 * pending queues out under the mutex and writes them without holding it. Producers touch the
 * queues only under `mu` and drop everything while `active` is false.
 */
#include "screen-helper/call/ws.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

#include "base/sodium_once.h"

namespace call::ws {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A blocking TCP socket read and written with the system's own calls, so that the socket's
// receive and send time limits end a stalled read or write (Asio's synchronous operations
// would wait on past them). Beast's WebSocket runs on top of it.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit TimedSocket(tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    // Fills at most the first non-empty buffer with one recv; a short read is allowed for a
    // synchronous read stream, so http::read and Beast call again for more. A sequence of only
    // empty buffers returns 0 with no error.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        // recv on the native handle returns with EAGAIN once SO_RCVTIMEO passes with nothing
        // received; serve_client sets that limit for the handshake.
        const ssize_t n = ::recv(socket_.native_handle(), b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        // An orderly close by the peer reads as 0 bytes; reporting eof ends http::read with that
        // error.
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        // A timed-out recv reports EAGAIN, mapped to ETIMEDOUT so callers see a timeout rather
        // than a would-block.
        ec = error_code(errno == EAGAIN ? ETIMEDOUT : errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    // Gathers at most 16 non-empty buffers into one sendmsg; a count below the total is a normal
    // partial write, and the caller's write loop sends the rest on its next call.
    iovec iov[16];
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) {
      ec = {};
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. SO_SNDTIMEO
      // ends a write to a client that stopped reading with EAGAIN, mapped below.
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      ec = error_code(errno == EAGAIN ? ETIMEDOUT : errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket socket_;
};

// The server never closes with a close frame; Beast asks for these only to tear down.
void teardown(beast::role_type, TimedSocket& s, error_code& ec) { s.socket().close(ec); }
// Closes the socket right away and posts the handler, with the close result, to the socket's
// executor instead of calling it inline.
template <class Handler>
void async_teardown(beast::role_type, TimedSocket& s, Handler&& handler) {
  error_code ec;
  s.socket().close(ec);
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
}

using Client = beast::websocket::stream<TimedSocket>;

class TileServer {
 public:
  std::string url;
  std::string path;  // "/" + 32 hex digits
  asio::io_context io;  // only an executor for the sockets; never run
  tcp::acceptor acceptor{io};
  // Handshake threads now running; accept_thread keeps this at most kMaxHandshakes.
  std::atomic<int> handshakes{0};

  // Guards waiting, texts, pictures and active; wake is signalled after each change that gives the
  // sender work.
  std::mutex mu;
  std::condition_variable wake;
  // Newest client whose handshake completed and that sender_thread has not yet adopted; a later
  // handshake closes and replaces it.
  std::unique_ptr<Client> waiting;
  std::deque<std::string> texts;
  // At most one pending picture per tile; the map's key order is the order send_all writes them
  // in.
  std::map<std::uint16_t, TilePicture> pictures;
  // Set by each completed handshake, cleared by sender_thread when a send fails and no other
  // client waits.
  bool active = false;
};

namespace {

void set_timeout(int fd, int option, int millis) {
  // For example 3000 ms becomes {3 s, 0 µs} and 5500 ms becomes {5 s, 500000 µs}. The setsockopt
  // result is not checked.
  timeval tv{millis / 1000, (millis % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void close_client(Client& client) {
  error_code ec;
  // Shutdown before close ends the connection for the peer at once; errors land in ec and are
  // ignored.
  client.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
  client.next_layer().socket().close(ec);
}

bool path_matches(std::string_view target, const std::string& path) {
  // The query is dropped before comparing, so "/abc?x=1" compares as "/abc". Lengths are compared
  // first because sodium_memcmp takes one length for both; it then compares in constant time.
  const std::string_view got = target.substr(0, target.find('?'));
  return got.size() == path.size() && sodium_memcmp(got.data(), path.data(), path.size()) == 0;
}

// The handshake of one connection; on success the connection becomes the waiting client.
void serve_client(tcp::socket socket, const TileServerPtr& server) {
  const int fd = socket.native_handle();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The receive limit bounds the handshake: a client that sends nothing has its read fail after 3
  // s and is closed.
  set_timeout(fd, SO_RCVTIMEO, kHandshakeTimeoutMillis);
  auto client = std::make_unique<Client>(TimedSocket(std::move(socket)));
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  error_code ec;
  http::read(client->next_layer(), buffer, request, ec);
  if (ec) return close_client(*client);
  if (!path_matches(request.target(), server->path)) {
    // A wrong path gets a 404 with an empty body, and the connection closes without upgrading.
    http::response<http::empty_body> response(http::status::not_found, request.version());
    response.content_length(0);
    http::write(client->next_layer(), response, ec);
    return close_client(*client);
  }
  // Each message then goes out as a single frame.
  client->auto_fragment(false);
  // accept reuses the request already read instead of reading a new one.
  client->accept(request, ec);
  if (ec) return close_client(*client);
  // The send limit is set only after the handshake; from then on a client that stops reading makes
  // the sender's write fail after kSendTimeoutMillis.
  set_timeout(fd, SO_SNDTIMEO, kSendTimeoutMillis);
  {
    std::lock_guard lock(server->mu);
    // A waiting client the sender has not yet adopted is closed, so only the newest handshake is
    // kept.
    if (server->waiting) close_client(*server->waiting);
    server->waiting = std::move(client);
    server->active = true;
  }
  server->wake.notify_one();
}

void accept_thread(TileServerPtr server) {
  for (;;) {
    error_code ec;
    tcp::socket socket(server->io);
    server->acceptor.accept(socket, ec);
    if (ec) continue;
    // Bounded, so that a local program opening connections by the thousand costs no threads.
    if (server->handshakes.fetch_add(1) >= kMaxHandshakes) {
      server->handshakes.fetch_sub(1);
      socket.close(ec);
      continue;
    }
    try {
      // The thread holds its own TileServerPtr copy and decrements the count once serve_client
      // returns, whatever the outcome.
      std::thread([server, s = std::move(socket)]() mutable {
        serve_client(std::move(s), server);
        server->handshakes.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      // The socket went with the thread object's closure: the connection is closed.
      server->handshakes.fetch_sub(1);
    }
  }
}

std::vector<std::uint8_t> picture_message(std::uint16_t tile, const TilePicture& p) {
  std::vector<std::uint8_t> out;
  out.reserve(7 + p.bytes.size());
  const auto w = static_cast<std::uint16_t>(p.width);
  const auto h = static_cast<std::uint16_t>(p.height);
  // Seven-byte header: type 1, then tile, width and height as big-endian u16. For tile 5 at
  // 320×180 it is 01 00 05 01 40 00 B4.
  out.insert(out.end(), {1, std::uint8_t(tile >> 8), std::uint8_t(tile), std::uint8_t(w >> 8),
                         std::uint8_t(w), std::uint8_t(h >> 8), std::uint8_t(h)});
  out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

// Every text, then (when none failed) the pictures in tile order; false at the first failure.
bool send_all(Client& client, std::deque<std::string>& texts,
              std::map<std::uint16_t, TilePicture>& pictures) {
  // Every text is attempted even after one fails; a failure only keeps the pictures from being
  // sent.
  bool ok = true;
  // text(true) and binary(true) set the opcode for the writes that follow.
  client.text(true);
  for (const std::string& t : texts) {
    error_code ec;
    client.write(asio::buffer(t), ec);
    if (ec) ok = false;
  }
  if (!ok) return false;
  client.binary(true);
  for (auto& [tile, picture] : pictures) {
    error_code ec;
    client.write(asio::buffer(picture_message(tile, picture)), ec);
    if (ec) return false;
  }
  return true;
}

void sender_thread(TileServerPtr server) {
  // The client this thread writes to; only this thread touches it, so its writes run without the
  // mutex.
  std::unique_ptr<Client> current;
  for (;;) {
    std::deque<std::string> texts;
    std::map<std::uint16_t, TilePicture> pictures;
    {
      std::unique_lock lock(server->mu);
      // The predicate guards against spurious wakeups and covers notifications sent before this
      // thread began waiting.
      server->wake.wait(lock, [&] {
        return !server->pictures.empty() || !server->texts.empty() || server->waiting;
      });
      if (server->waiting) {
        // Adopting a newer client closes the current one without a close frame.
        if (current) close_client(*current);
        current = std::move(server->waiting);
      }
      // Swapping takes all pending work and leaves the shared queues empty, so producers keep
      // publishing while this thread writes unlocked; anything published meanwhile goes out on the
      // next round.
      texts.swap(server->texts);
      pictures.swap(server->pictures);
    }
    // With no client, the swapped-out texts and pictures are discarded.
    if (!current || send_all(*current, texts, pictures)) continue;
    close_client(*current);
    current.reset();
    std::lock_guard lock(server->mu);
    // If a replacement already waits, active stays true and pending pictures are kept for it;
    // otherwise pictures are cleared and producers stop queueing.
    if (!server->waiting) {
      server->active = false;
      server->pictures.clear();
    }
  }
}

std::string make_path() {
  base::ensure_sodium();
  unsigned char raw[16];
  // 16 random bytes give 32 lower-case hex digits, for example byte 0xa7 becomes "a7"; the raw
  // bytes are wiped afterwards.
  randombytes_buf(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = "/";
  for (unsigned char b : raw) {
    path += kHex[b >> 4];
    path += kHex[b & 15];
  }
  sodium_memzero(raw, sizeof raw);
  return path;
}

template <class F>
base::Result<void> spawn(const char* name, F body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      // The name is set from inside the new thread; std::thread's constructor throws
      // std::system_error when no thread can be started.
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail(base::Error(std::string("hilo ") + name, base::ErrorKind::io)
                          .with_cause(base::Error(e.code().message())));
  }
  return {};
}

}  // namespace

base::Result<TileServerPtr> start() {
  auto server = std::make_shared<TileServer>();
  error_code ec;
  // Port 0 lets the system choose a free port, read back below from local_endpoint.
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  server->acceptor.open(at.protocol(), ec);
  if (!ec) server->acceptor.bind(at, ec);
  if (!ec) server->acceptor.listen(16, ec);
  if (ec) {
    return base::fail(base::Error("socket del WebSocket", base::ErrorKind::io)
                          .with_cause(base::Error(ec.message())));
  }
  const auto port = server->acceptor.local_endpoint(ec).port();
  server->path = make_path();
  server->url = "ws://127.0.0.1:" + std::to_string(port) + server->path;
  if (auto r = spawn("ws-acepta", [server] { accept_thread(server); }); !r) {
    return base::fail(r.error());
  }
  if (auto r = spawn("ws-escribe", [server] { sender_thread(server); }); !r) {
    return base::fail(r.error());
  }
  return server;
}

const std::string& url(const TileServer& server) { return server.url; }

void publish_tile(TileServer& server, std::uint16_t tile, TilePicture picture) {
  {
    std::lock_guard lock(server.mu);
    if (!server.active) return;
    // A newer picture replaces the pending one for the same tile, so a slow client skips pictures
    // but never gets an older one.
    server.pictures[tile] = std::move(picture);
  }
  server.wake.notify_one();
}

void tile_gone(TileServer& server, std::uint16_t tile) {
  {
    std::lock_guard lock(server.mu);
    // The erase runs even while inactive; the broadcast then drops its text if no client is
    // served.
    server.pictures.erase(tile);
  }
  broadcast_text(server, "{\"t\":\"gone\",\"tile\":" + std::to_string(tile) + "}");
}

void broadcast_text(TileServer& server, std::string text) {
  {
    std::lock_guard lock(server.mu);
    if (!server.active) return;
    // The check comes before the append: with 65 queued the oldest goes and 65 remain after the
    // push, so at most 65 texts wait.
    if (server.texts.size() > kMaxPendingTexts) server.texts.pop_front();
    server.texts.push_back(std::move(text));
  }
  server.wake.notify_one();
}

bool active(TileServer& server) {
  std::lock_guard lock(server.mu);
  return server.active;
}

}  // namespace call::ws
