#include "app/shell/test_http.h"

#include <sodium.h>

#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/pickers/thumbs.h"
#include "app/shell/assets.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json/value.h"
#include "base/sodium_once.h"

namespace shell::test_http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The cookie that carries the token once "GET /?token=" has set it.
constexpr std::string_view kCookie = "vokra_test_token";
// 1 GiB; a larger body gets 413.
constexpr std::uint64_t kMaxBody = std::uint64_t{1} << 30;

// A length mismatch fails at once; equal lengths are compared with sodium_memcmp, whose time does
// not depend on where the bytes differ.
bool same_secret(std::string_view given, const std::string& token) {
  return given.size() == token.size() && sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of `name` in a Cookie header ("a=1; b=2").
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  // Walks one ';'-separated pair at a time, dropping leading spaces; a pair counts only when the
  // name is followed directly by '='. For "a=1; vokra_test_token=abc" the second pair gives "abc",
  // while "vokra_test_token2=x" fails because its next character is '2'.
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// One event in the stream's framing; a payload spread over lines is sent as one data line each,
// which the reader joins back with line feeds.
std::string sse_frame(const std::string& name, const std::string& json_text) {
  // For name "x" and text "{\n1}" the result is "event: x\ndata: {\ndata: 1}\n\n"; the closing
  // blank line ends the event.
  std::string out = "event: " + name + "\n";
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = json_text.find('\n', start);
    out += "data: ";
    out.append(json_text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

class ServerImpl;

// Lives in a shared_ptr, and every pending handler captures self, so a session lasts while any
// operation on it is pending; all its members are touched only on its socket's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<ServerImpl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void start() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }
  // From any thread: one more event for a /events stream.
  void push(std::string frame) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->out_.push_back(std::move(frame));
      if (!self->writing_) self->write_events();
    });
  }
  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  using Response = http::response<http::string_body>;

  void read() {
    // A Beast request parser handles one message only, so each request gets a fresh one; buffer_
    // is kept, so bytes read past one request belong to the next.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // keep_alive_ false makes send shut the connection once the 413 is written.
      if (ec == http::error::body_limit) {
        self->keep_alive_ = false;
        self->send(self->plain(http::status::payload_too_large));
        return;
      }
      // Any other error, including the peer leaving, ends the session with no answer.
      if (ec) return;
      self->request_ = self->parser_->release();
      self->keep_alive_ = self->request_.keep_alive();
      self->handle();
    });
  }

  Response plain(http::status status, std::string body = {}, std::string_view type = "text/plain") {
    // 11 is HTTP/1.1.
    Response res{status, 11};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
  }

  // prepare_payload sets Content-Length; the response moves into a shared_ptr held by the handler,
  // so it outlives the asynchronous write.
  void send(Response res) {
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    auto owned = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Only the sending half is shut, after the whole answer went out.
      if (!self->keep_alive_) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      // Keep-alive: the next request is read only once this answer is written, so one request is
      // handled at a time.
      self->read();
    });
  }

  // A command's answer, from any thread, back on this connection's strand.
  Done answer_on_strand() {
    // The int status is cast straight to an http::status, and the reply is posted onto the strand
    // before send touches the stream.
    return [self = shared_from_this()](int status, std::string type, std::string body) {
      asio::post(self->stream_.get_executor(), [self, status, type = std::move(type), body = std::move(body)]() mutable {
        self->send(self->plain(static_cast<http::status>(status), std::move(body), type));
      });
    };
  }

  void handle();
  void open_events();
  void serve_thumb(std::string_view encoded_path);
  void write_events();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  bool keep_alive_ = true;
  std::shared_ptr<ServerImpl> server_;
  // Frames waiting to be written; writing_buffer_ holds the bytes of the write in flight, and
  // writing_ is true while that write is pending.
  std::deque<std::string> out_;
  std::string writing_buffer_;
  bool writing_ = false;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  // The acceptor runs on a strand of its own; io_ is kept so each accepted socket gets a new
  // strand.
  ServerImpl(asio::io_context& io, Command command)
      : acceptor_(asio::make_strand(io)), io_(io), command_(std::move(command)) {}

  base::Result<void> listen(std::uint16_t port) {
    beast::error_code ec;
    // Bound to the loopback only; port 0 lets the system choose, and local_endpoint then gives the
    // real port.
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(base::Error("servidor de prueba en 127.0.0.1:" + std::to_string(port) + ": " + ec.message()));
    port_ = acceptor_.local_endpoint().port();
    // 32 random bytes, hex-encoded into a 64-character token.
    std::array<unsigned char, 32> raw{};
    base::ensure_sodium();
    randombytes_buf(raw.data(), raw.size());
    token_ = base::hex_encode(raw);
    // host_ and origin_ are the exact values handle() requires of the Host and Origin headers.
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    return {};
  }

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      // Any error ends the accept chain; closing the acceptor in stop() produces one.
      if (ec) return;  // stopped
      auto session = std::make_shared<Session>(std::move(s), self);
      {
        std::lock_guard lock(self->mu_);
        // stopped_ is checked under the lock, so a connection accepted while stop() runs is
        // dropped with its socket, and the accept chain ends there.
        if (self->stopped_) return;
        // Expired entries are pruned on each accept, so the list tracks only live connections.
        std::erase_if(self->sessions_, [](const auto& w) { return w.expired(); });
        self->sessions_.push_back(session);
      }
      session->start();
      self->accept();
    });
  }

  std::uint16_t port() const override { return port_; }
  const std::string& token() const override { return token_; }
  const std::string& host() const { return host_; }
  const std::string& origin() const { return origin_; }
  const Command& command() const { return command_; }

  void publish(const std::string& name, const std::string& json_text) override {
    // Live streams are copied under the lock and pushed to outside it; the frame is built once and
    // copied into each push.
    std::vector<std::shared_ptr<Session>> to;
    {
      std::lock_guard lock(mu_);
      for (auto& w : streams_) {
        if (auto s = w.lock()) to.push_back(std::move(s));
      }
    }
    if (to.empty()) return;
    const std::string frame = sse_frame(name, json_text);
    for (auto& s : to) s->push(frame);
  }

  void add_stream(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    streams_.push_back(s);
  }

  void stop() override {
    std::vector<std::weak_ptr<Session>> sessions;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      // Swapping the list out lets the sessions be closed without holding the lock; clearing
      // streams_ makes later publish calls send nothing.
      sessions.swap(sessions_);
      streams_.clear();
    }
    // Closed on the acceptor's own strand, where async_accept runs.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
    for (auto& w : sessions) {
      if (auto s = w.lock()) s->close();
    }
  }

 private:
  tcp::acceptor acceptor_;
  asio::io_context& io_;
  Command command_;
  std::uint16_t port_ = 0;
  std::string token_, host_, origin_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::vector<std::weak_ptr<Session>> streams_;
  bool stopped_ = false;
};

void Session::handle() {
  const auto& req = request_;
  const ServerImpl& s = *server_;
  // A missing Host compares as empty and fails too.
  if (req[http::field::host] != s.host()) return send(plain(http::status::forbidden));
  if (auto origin = req.find(http::field::origin); origin != req.end() && origin->value() != s.origin()) {
    return send(plain(http::status::forbidden));
  }
  const std::string_view target = req.target();
  const std::size_t q = target.find('?');
  // Path is the target before '?', query what follows it; with no '?' the query is empty.
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;

  // The browser's way in: the token once in the address, a cookie from then on.
  if (get && path == "/" && query.starts_with("token=")) {
    std::string_view given = query.substr(6);
    // The token ends at the first '&': "token=ab&x=1" gives "ab".
    given = given.substr(0, given.find('&'));
    if (!same_secret(given, s.token())) return send(plain(http::status::unauthorized));
    // 303 to "/" with the cookie set, so later requests carry the token without it in the address.
    Response res = plain(http::status::see_other);
    res.set(http::field::location, "/");
    res.set(http::field::set_cookie, std::string(kCookie) + "=" + s.token() + "; Path=/; HttpOnly; SameSite=Strict");
    return send(std::move(res));
  }
  bool authorized = false;
  // The bearer header is tried first; the cookie counts only when that is missing or wrong.
  if (auto a = req.find(http::field::authorization); a != req.end()) {
    const std::string_view value = a->value();
    authorized = value.starts_with("Bearer ") && same_secret(value.substr(7), s.token());
  }
  if (!authorized) {
    if (auto c = req.find(http::field::cookie); c != req.end()) {
      auto value = cookie_value(c->value(), kCookie);
      authorized = value && same_secret(*value, s.token());
    }
  }
  if (!authorized) return send(plain(http::status::unauthorized));

  // "/ipc/" is 5 characters and the command is the rest: "/ipc/__shell/x" runs "__shell/x"; the
  // size check keeps the name from being empty.
  if (post && path.starts_with("/ipc/") && path.size() > 5) {
    return s.command()(std::string(path.substr(5)), std::move(request_.body()), answer_on_strand());
  }
  if (post && path == "/__test/emit") {
    return s.command()("__test/emit", std::move(request_.body()), answer_on_strand());
  }
  if (post && path.starts_with("/__test/window/") && path.ends_with("/close")) {
    // The label lies between "/__test/window/" (15 characters) and "/close" (6):
    // "/__test/window/main/close" gives "main".
    const std::string_view label = path.substr(15, path.size() - 15 - 6);
    json::Value args = json::Value::object();
    args.set("label", json::Value(label));
    return s.command()("__test/window/close", args.to_string(), answer_on_strand());
  }
  if (get && path == "/__test/state") return s.command()("__test/state", "{}", answer_on_strand());
  if (get && path == "/events") return open_events();
  if (post && (path == "/__test/allow" || path == "/__test/sharebar")) {
    // The command is the path without its leading '/', e.g. "__test/allow".
    return s.command()(std::string(path.substr(1)), std::move(request_.body()), answer_on_strand());
  }
  // substr(6) keeps the leading '/': "/thumb/abc" passes "/abc".
  if (get && path.starts_with("/thumb/")) return serve_thumb(path.substr(6));
  // Every method other than GET that no route above took gets 405.
  if (!get) return send(plain(http::status::method_not_allowed));
  auto asset = find_asset(path);
  if (!asset) return send(plain(http::status::not_found));
  const bool html = asset->type == "text/html";
  Response res = plain(http::status::ok, std::move(asset->bytes), asset->type);
  // Only HTML gets the policy, the HTTP variant from http_policy.
  if (html) res.set("Content-Security-Policy", http_policy());
  send(std::move(res));
}

// The page's thumbnails as the "thumb" scheme serves them; the answer comes back on this
// session's strand.
void Session::serve_thumb(std::string_view encoded_path) {
  // The picker's answer is posted onto the strand before send touches the stream; its headers and
  // body bytes are copied into a Beast response.
  pickers::serve_thumb(encoded_path, [self = shared_from_this()](pickers::ThumbResponse r) {
    asio::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable {
      Response res{static_cast<http::status>(r.status), 11};
      for (const auto& [name, value] : r.headers) res.set(name, value);
      res.body().assign(r.body.begin(), r.body.end());
      self->send(std::move(res));
    });
  });
}

// The stream answers with its header and then one frame for each event until the peer leaves;
// the body ends with the connection.
void Session::open_events() {
  // The stream has no length and no timeout: it ends only with the connection.
  keep_alive_ = false;
  stream_.expires_never();
  server_->add_stream(shared_from_this());
  // The header is written by hand rather than by Beast's serializer, since the body never ends on
  // its own; push_front puts it ahead of any frame already in out_.
  out_.push_front(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n: open\n\n");
  if (!writing_) write_events();
  // A read that only ends when the peer goes, so the stream's end is seen.
  buffer_.consume(buffer_.size());
  // Any completion, data or error, closes the stream; that also fails a pending write, whose
  // handler then empties out_.
  stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code, std::size_t) {
    self->stream_.close();
  });
}

// Drains every queued frame into one buffer and writes it; the completion calls again to take
// frames queued meanwhile, and an empty queue clears writing_. New frames go to out_, so
// writing_buffer_ stays unchanged while its write runs.
void Session::write_events() {
  writing_buffer_.clear();
  while (!out_.empty()) {
    writing_buffer_ += out_.front();
    out_.pop_front();
  }
  if (writing_buffer_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  asio::async_write(stream_, asio::buffer(writing_buffer_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->out_.clear();
      self->writing_ = false;
      return;
    }
    self->write_events();
  });
}

}  // namespace

base::Result<std::optional<std::uint16_t>> requested_port() {
  const char* v = std::getenv("VOKRA_TEST_HTTP");
  if (v == nullptr) return std::optional<std::uint16_t>();
  std::string_view value = v;
  constexpr std::string_view kHost = "127.0.0.1:";
  std::uint16_t port = 0;
  if (value.starts_with(kHost)) {
    const std::string_view digits = value.substr(kHost.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return std::optional(port);
  }
  return base::fail(base::Error("VOKRA_TEST_HTTP: se esperaba 127.0.0.1:<puerto>: " + std::string(value)));
}

// Listening comes first so the port and token exist for the info file, written with mode 0600
// through a ".tmp" sibling; when that write fails the server is stopped before the error returns.
// Accepting starts only after that, so no request is served before the file exists.
base::Result<std::shared_ptr<Server>> Server::start(asio::io_context& io, std::uint16_t port, Command command) {
  auto server = std::make_shared<ServerImpl>(io, std::move(command));
  if (auto listened = server->listen(port); !listened) return base::fail(listened.error());
  if (const char* info = std::getenv("VOKRA_TEST_HTTP_INFO"); info != nullptr && *info != '\0') {
    json::Value record = json::Value::object();
    record.set("port", json::Value(server->port()));
    record.set("token", json::Value(server->token()));
    auto written = base::fs::write_file_atomic(info, std::string(info) + ".tmp", record.to_string() + "\n", 0600);
    if (!written) {
      server->stop();
      return base::fail(base::Error::wrap("VOKRA_TEST_HTTP_INFO", written.error()));
    }
  }
  server->accept();
  return std::shared_ptr<Server>(server);
}

// Inserts "'self' " right after "connect-src ": "connect-src a" becomes "connect-src 'self' a"; a
// policy without that directive is returned unchanged.
std::string http_policy() {
  std::string policy = page_policy();
  constexpr std::string_view kConnect = "connect-src ";
  if (auto at = policy.find(kConnect); at != std::string::npos) policy.insert(at + kConnect.size(), "'self' ");
  return policy;
}

}  // namespace shell::test_http
