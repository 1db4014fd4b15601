// test-relay: a rendezvous relay for tests, on loopback.
//
//   test-relay [--listen ADDR] [--web-cert F --web-key F] [--key relay.pk8] [--fault NAME]...
//              [--offline N]
//
// Prints {"port":P,"pin":"HEX"}, then one JSON line with "t_ms" per event: accepted connections,
// web TLS handshakes, WebSocket requests, inner handshakes and frames in both directions. It
// speaks the relay side by its own code (frames and messages are built here by hand) so that a
// fault of the device's encoders cannot match itself. The inner TLS runs on OpenSSL memory
// buffers, which lets the faults cut or merge WebSocket messages at will.
//
// stdin: "send S JSON", "raw S HEX", "close S", "cut S" (S: session number, from 1).
// Faults: no-accept, http-403, silent-tls, silent, ecdsa-inner, ws-1byte, ws-merge, stop-reading,
// hello-error=CODE (every hello answered {"t":"error","req":0,"code":CODE}), connect-silent (no
// answer to any connect), connect-error=CODE (every connect answered with error CODE).
#include <optional>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include "base/crypto/signing_key.h"
#include "base/encoding.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "net/identity/generate.h"
#include "net/identity/identity.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Reference point for every "t_ms" value: milliseconds of the steady clock since this static was
// initialized at program start.
const auto kStart = std::chrono::steady_clock::now();

// Command-line settings, filled once by main and then read through opts by every session; faults
// holds the plain fault names, while the two faults that carry "=CODE" go to hello_error and
// connect_error instead.
struct Options {
  std::string listen = "127.0.0.1:0";
  std::string web_cert, web_key, key_path;
  std::set<std::string> faults;
  std::optional<std::string> hello_error;
  std::optional<std::string> connect_error;
  // Count taken from --offline; main copies it into Relay::offline_left, which the connect
  // handling counts down.
  int offline = 0;
  bool fault(const std::string& f) const { return faults.count(f) > 0; }
};
Options opts;

// One log line: {"t_ms":N,"ev":EV,...} with the members `fill` adds.
template <class F>
void log_line(std::string_view ev, F fill) {
  // The whole line is built in a string first, then std::endl writes and flushes it, so a test
  // reading stdout sees each event as it happens; fill receives the writer after "t_ms" and "ev"
  // and adds members to the still open object.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("t_ms");
  w.u64(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count()));
  w.key("ev");
  w.string(ev);
  fill(w);
  w.end_object();
  std::cout << out << std::endl;
}

// Returns s as a JSON string literal, quotes included, for splicing into the hand-built messages
// below.
std::string quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Hex of the 32-byte digest; used both for the printed pin and for matching allow lists.
std::string sha256_hex(std::span<const std::uint8_t> b) {
  std::uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  return base::hex_encode(d);
}

// Relay frame layout: a kind byte, the body length as 4 bytes big-endian, then the body. Example:
// kind 1 with a 10-byte body gives 1,0,0,0,10 followed by the 10 bytes.
Bytes frame_bytes(std::uint8_t kind, std::span<const std::uint8_t> body) {
  Bytes f{kind, static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
          static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// ---- the inner certificate

struct InnerIdentity {
  // key and cert configure the inner TLS context; pin is what main prints.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pin;
};

// Loads the PKCS#8 key from --key, or generates one when none is given, then derives from the same
// bytes both the certificate and the raw 32-byte seed handed to OpenSSL; a parse failure ends the
// process with status 2.
InnerIdentity ed25519_identity() {
  base::Bytes pkcs8;
  if (!opts.key_path.empty()) {
    std::ifstream in(opts.key_path, std::ios::binary);
    pkcs8.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    auto fresh = identity::generate_identity_pkcs8();
    pkcs8.assign(fresh->pkcs8.data(), fresh->pkcs8.data() + fresh->pkcs8.size());
  }
  auto id = identity::identity_from_pkcs8(pkcs8);
  auto signing = crypto::identity_from_pkcs8(pkcs8);
  if (!id || !signing) {
    std::cerr << "test-relay: bad key\n";
    std::exit(2);
  }
  InnerIdentity out;
  out.key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signing->seed().data(), 32);
  const unsigned char* p = id->cert_der.data();
  out.cert = d2i_X509(nullptr, &p, static_cast<long>(id->cert_der.size()));
  // The pin is the hex SHA-256 of the raw public key, not of the certificate.
  out.pin = sha256_hex(id->public_key);
  return out;
}

InnerIdentity ecdsa_identity() {
  InnerIdentity out = ed25519_identity();  // the pin printed stays that of the Ed25519 key
  // Replaces key and certificate with a fresh P-256 key and a self-signed certificate valid from
  // an hour ago to a day ahead, while the printed pin still names the Ed25519 key.
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The version field is zero-based, so 2 means X.509 v3.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay"), -1, -1, 0);
  X509_set_issuer_name(out.cert, name);
  X509_set_pubkey(out.cert, out.key);
  X509_sign(out.cert, out.key, EVP_sha256());
  return out;
}

// Verification callback that reports success whatever OpenSSL found, so any client certificate
// passes; the client's key is read from it after the handshake.
int accept_any(int, X509_STORE_CTX*) { return 1; }

// ALPN callback: in is the client's list in wire form, each name preceded by its one-byte length,
// and want arrives through arg. Example: in "\x02h2\x08http/1.1" with want "http/1.1": n=2 fails
// and i moves to 3, then n=8 matches and out points at in+4 with length 8.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void* arg) {
  const std::string_view want = static_cast<const char*>(arg);
  for (unsigned i = 0; i < inlen;) {
    const unsigned n = in[i];
    // An entry whose length runs past the end of the list stops the scan.
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // NOACK lets the handshake continue without ALPN instead of failing it.
  return SSL_TLSEXT_ERR_NOACK;
}

// Inner server context: TLS 1.3 only, serving the chosen identity and asking every client for a
// certificate.
SSL_CTX* inner_ctx(const InnerIdentity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate(ctx, id.cert);
  SSL_CTX_use_PrivateKey(ctx, id.key);
  // FAIL_IF_NO_PEER_CERT still fails a client that sends no certificate; accept_any only waives
  // the verification of one that is sent.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  // The literal has static storage, so the pointer handed to select_alpn stays valid for every
  // handshake.
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, const_cast<char*>("marvoth-relay/1"));
  return ctx;
}

// ---- sessions

struct Relay;

// One log line per relay frame, sent or received; channel data names its channel.
void log_frame(std::uint64_t session, std::string_view dir, std::uint8_t kind,
               std::span<const std::uint8_t> body, std::optional<std::uint64_t> chan) {
  // Only text frames (kind 1) log their body; other kinds log just the length, and channel data
  // also logs its channel.
  log_line("frame", [&](json::Writer& w) {
    w.key("s");
    w.u64(session);
    w.key("dir");
    w.string(dir);
    w.key("kind");
    w.u64(kind);
    w.key("len");
    w.u64(body.size());
    if (kind == 1) {
      w.key("text");
      w.string(base::as_text(body));
    }
    if (chan) {
      w.key("chan");
      w.u64(*chan);
    }
  });
}

struct Session : std::enable_shared_from_this<Session> {
  using PlainWs = websocket::stream<tcp::socket>;
  using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

  // merge_timer needs the io_context reached through relay; members initialize in declaration
  // order and relay is declared before merge_timer, so that order must be kept.
  Session(Relay& r, int id, std::string ip) : relay(r), id(id), ip(std::move(ip)), merge_timer(io()) {}
  asio::io_context& io();

  Relay& relay;
  int id;
  std::string ip;
  // Null until serve_ws finishes the upgrade; holds either a plain TCP or a web-TLS WebSocket.
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // Created in run_inner; SSL_set_bio hands both BIOs to ssl, so SSL_free in the destructor
  // releases them too. rbio takes ciphertext from incoming messages, wbio collects what OpenSSL
  // wants sent.
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  // send_plain drops everything until this is set by a completed inner handshake; closed, set when
  // run_inner ends or by cut, stops both writing and sending.
  bool handshaken = false;
  bool closed = false;
  Bytes plain;  // inner bytes not yet parsed into frames
  std::deque<Bytes> messages;  // WebSocket messages waiting to go out
  // True while a write_messages coroutine is draining messages, so at most one write is
  // outstanding on the WebSocket.
  bool writing = false;
  Bytes held;  // ws-merge: output waiting for the timer
  asio::steady_timer merge_timer;
  // True from the first held output until the 30 ms merge timer fires.
  bool merge_armed = false;
  // Set by the first hello whatever the reply was; with stop-reading it ends the read loop.
  bool welcomed = false;
  bool stop_reading() const { return opts.fault("stop-reading") && welcomed; }

  // Hex of the client's Ed25519 key from its inner certificate, empty if none was read. role,
  // allow and cands below come from hello, allow and update messages; cands is kept as raw JSON
  // text and spliced into messages as is.
  std::string key_hex;
  std::string role;
  std::vector<std::string> allow;
  std::string cands = R"({"local":[],"srflx":[],"nat":""})";

  ~Session() {
    if (ssl) SSL_free(ssl);
  }

  void queue_output();
  void queue_message(Bytes m);
  asio::awaitable<void> write_messages();
  void send_plain(std::span<const std::uint8_t> bytes);
  void send_frame(std::uint8_t kind, std::span<const std::uint8_t> body);
  void send_text(const std::string& json) {
    send_frame(1, base::as_bytes(json));
  }
  void close_ws();
  void cut();
  asio::awaitable<void> run_inner();
  void take_plain();
  void handle_frame(std::uint8_t kind, std::span<const std::uint8_t> body);
  void handle_text(std::string_view text);
};

// Both ends are held weakly, so a route never keeps a session alive; lock() returns null for a
// side whose session is gone.
struct Route {
  std::weak_ptr<Session> host, viewer;
};

// Shared state of the process, touched only by coroutines and handlers on io, which runs on main's
// thread.
struct Relay {
  asio::io_context io;
  SSL_CTX* inner = nullptr;
  std::unique_ptr<asio::ssl::context> web;
  // Sessions are inserted on accept and never erased, so a session number keeps working for stdin
  // commands after a close.
  std::map<int, std::shared_ptr<Session>> sessions;
  std::map<std::uint64_t, Route> routes;
  // Channel numbers start at 1, so channel 0 never has a route.
  std::uint64_t next_chan = 1;
  int next_session = 1;
  // Connect requests still to be refused with "offline" before any routing.
  int offline_left = 0;
};

asio::io_context& Session::io() { return relay.io; }

// Starts a writer only when none is running; otherwise the running one picks the message up from
// the deque.
void Session::queue_message(Bytes m) {
  messages.push_back(std::move(m));
  if (!writing) {
    writing = true;
    asio::co_spawn(relay.io, [self = shared_from_this()] { return self->write_messages(); }, asio::detached);
  }
}

// Sends queued messages in order, each as one binary WebSocket message. On a write error or once
// closed it stops, leaving the rest queued, and clears writing so the next queue_message starts a
// new writer.
asio::awaitable<void> Session::write_messages() {
  while (!messages.empty() && !closed) {
    Bytes m = std::move(messages.front());
    messages.pop_front();
    boost::system::error_code ec;
    co_await std::visit(
        [&](auto& w) -> asio::awaitable<void> {
          w->binary(true);
          co_await w->async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
        },
        ws);
    if (ec) break;
  }
  writing = false;
}

// Moves what OpenSSL produced into WebSocket messages, cut as the faults ask.
void Session::queue_output() {
  // Drains wbio completely, so one call ships everything OpenSSL has produced so far.
  Bytes out;
  char buf[16384];
  int n;
  while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  if (out.empty()) return;
  // ws-1byte: every byte becomes its own WebSocket message, so a 100-byte TLS record turns into
  // 100 messages.
  if (opts.fault("ws-1byte")) {
    for (auto b : out) queue_message(Bytes{b});
  } else if (opts.fault("ws-merge")) {
    held.insert(held.end(), out.begin(), out.end());
    if (!merge_armed) {
      merge_armed = true;
      merge_timer.expires_after(std::chrono::milliseconds(30));
      // The callback holds a shared_ptr, keeping the session alive until it fires; its error code
      // is ignored.
      merge_timer.async_wait([self = shared_from_this()](boost::system::error_code) {
        self->merge_armed = false;
        self->queue_message(std::move(self->held));
        self->held.clear();
      });
    }
  } else {
    queue_message(std::move(out));
  }
}

void Session::send_plain(std::span<const std::uint8_t> bytes) {
  // Before the inner handshake completes or after close the bytes are dropped, not queued.
  if (!handshaken || closed) return;
  SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
  queue_output();
}

void Session::send_frame(std::uint8_t kind, std::span<const std::uint8_t> body) {
  // Logged before sending, so a frame dropped by send_plain still appears in the log.
  log_frame(static_cast<std::uint64_t>(id), "out", kind, body, std::nullopt);
  send_plain(frame_bytes(kind, body));
}

void Session::close_ws() {
  // The close result is ignored; the pending read in run_inner then ends with an error and logs
  // "closed".
  std::visit([](auto& w) { w->async_close(websocket::close_code::normal, [](boost::system::error_code) {}); }, ws);
}

// Half a frame, then the connection goes.
void Session::cut() {
  // A frame header announcing a 10-byte text body, followed by only 3 of those bytes.
  const Bytes half = {1, 0, 0, 0, 10, '{', '"', 't'};
  send_plain(half);
  auto self = shared_from_this();
  // In a posted handler, shuts down and closes the TCP socket beneath the WebSocket (and beneath
  // web TLS, if any) with no closing handshake, then marks the session closed.
  asio::post(relay.io, [self] {
    asio::steady_timer t(self->relay.io);
    std::visit([](auto& w) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*w).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*w).close(ignored);
    }, self->ws);
    self->closed = true;
  });
}

void Session::handle_text(std::string_view text) {
  // Input that isn't a JSON object with a string "t" is ignored without reply.
  auto v = json::Value::from_str(text);
  if (!v || !v->is_object()) return;
  const json::Value* t = v->find("t");
  if (!t || !t->is_string()) return;
  const std::string_view tag = t->as_string();
  // Keeps only the string elements of a JSON array; a missing or non-array value yields an empty
  // list.
  auto text_list = [](const json::Value* list) {
    std::vector<std::string> out;
    if (list && list->is_array()) {
      for (const auto& e : list->as_array()) {
        if (e.is_string()) out.emplace_back(e.as_string());
      }
    }
    return out;
  };
  if (tag == "hello") {
    if (const auto* r = v->find("role"); r && r->is_string()) role = r->as_string();
    if (const auto* c = v->find("cands")) cands = c->to_string();
    allow = text_list(v->find("allow"));
    // hello-error answers with req 0 since hello carries no request number; silent sends nothing
    // at all.
    if (opts.hello_error) {
      send_text(R"({"t":"error","req":0,"code":)" + quoted(*opts.hello_error) + "}");
    } else if (!opts.fault("silent")) {
      send_text(R"({"t":"welcome","ip":)" + quoted(ip) + R"(,"max_kbps":0})");
    }
    welcomed = true;
  } else if (tag == "allow") {
    allow = text_list(v->find("allow"));
  } else if (tag == "update") {
    if (const auto* c = v->find("cands")) cands = c->to_string();
  } else if (tag == "connect") {
    const json::Value* req = v->find("req");
    // req is echoed in the reply, as "0" when missing or not a number.
    const std::string req_text = req && req->is_number() ? std::to_string(req->as_number().u64()) : "0";
    const json::Value* host = v->find("host");
    const std::string host_key = host && host->is_string() ? std::string(host->as_string()) : "";
    std::shared_ptr<Session> target;
    // Looks for an open session with role host and the requested key; if several match, the
    // highest session number wins because the map iterates in order.
    for (auto& [sid, s] : relay.sessions) {
      if (s->role == "host" && s->key_hex == host_key && !s->closed) target = s;
    }
    auto refuse = [&](std::string_view code) {
      send_text(R"({"t":"error","req":)" + req_text + R"(,"code":)" + quoted(code) + "}");
    };
    // Refusals are checked in this order: connect-silent, connect-error, the --offline counter, a
    // missing host, then the allow list. Example: --offline 2 answers the first two connects
    // "offline" even with the host present, and the third is routed.
    if (opts.fault("connect-silent")) return;
    if (opts.connect_error) return refuse(*opts.connect_error);
    if (relay.offline_left > 0) {
      --relay.offline_left;
      return refuse("offline");
    }
    if (!target) return refuse("offline");
    // The host's allow list holds hex SHA-256 digests of viewer keys, so this session's key is
    // hashed the same way; a key_hex that doesn't decode gives an empty digest.
    const auto key = base::hex_decode(key_hex);
    const std::string digest = key ? sha256_hex(*key) : "";
    if (std::find(target->allow.begin(), target->allow.end(), digest) == target->allow.end()) {
      return refuse("not_allowed");
    }
    // Each successful connect gets a new channel, and the same random nonce goes to both sides.
    const std::uint64_t chan = relay.next_chan++;
    std::uint64_t nonce = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce);
    // The viewer's candidates come from the connect message when it has them, else from its hello
    // or update.
    const std::string viewer_cands = v->find("cands") ? v->find("cands")->to_string() : cands;
    // The route is recorded before either message goes out, so channel data can be forwarded as
    // soon as either side learns the channel.
    relay.routes[chan] = Route{target, shared_from_this()};
    target->send_text(R"({"t":"incoming","viewer":)" + quoted(key_hex) + R"(,"ip":)" + quoted(ip) +
                      R"(,"cands":)" + viewer_cands + R"(,"chan":)" + std::to_string(chan) +
                      R"(,"nonce":)" + std::to_string(nonce) + "}");
    send_text(R"({"t":"peer","req":)" + req_text + R"(,"ip":)" + quoted(target->ip) + R"(,"cands":)" +
              target->cands + R"(,"chan":)" + std::to_string(chan) + R"(,"nonce":)" +
              std::to_string(nonce) + "}");
  }
}

void Session::handle_frame(std::uint8_t kind, std::span<const std::uint8_t> body) {
  std::uint64_t chan = 0;
  // Channel data starts with its channel as 8 bytes big-endian; a shorter body leaves chan 0,
  // which has no route, so the frame is only logged.
  if (kind == 2 && body.size() >= 8) {
    for (int i = 0; i < 8; ++i) chan = chan << 8 | body[i];
  }
  log_frame(static_cast<std::uint64_t>(id), "in", kind, body, kind == 2 ? std::optional<std::uint64_t>(chan) : std::nullopt);
  if (kind == 1) {
    handle_text(base::as_text(body));
  } else if (kind == 2) {
    auto it = relay.routes.find(chan);
    if (it == relay.routes.end()) return;
    auto host = it->second.host.lock();
    auto viewer = it->second.viewer.lock();
    // The host's frames go to the viewer and frames from any other session go to the host; the
    // body is forwarded unchanged, channel prefix included, re-encrypted on the other session's
    // inner TLS.
    auto other = host.get() == this ? viewer : host;
    if (other) other->send_plain(frame_bytes(2, body));
  }
}

void Session::take_plain() {
  char buf[16384];
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) plain.insert(plain.end(), buf, buf + n);
  std::size_t at = 0;
  // Parses whole frames only; a partial one stays in plain for the next call. Example: 18 bytes
  // holding a header with length 10 plus 3 more bytes: one frame is handled, at becomes 15 and 3
  // bytes remain.
  while (plain.size() - at >= 5) {
    const std::uint32_t len = std::uint32_t{plain[at + 1]} << 24 | std::uint32_t{plain[at + 2]} << 16 |
                              std::uint32_t{plain[at + 3]} << 8 | plain[at + 4];
    if (plain.size() - at < 5 + std::size_t{len}) break;
    handle_frame(plain[at], std::span<const std::uint8_t>(plain.data() + at + 5, len));
    at += 5 + len;
  }
  // Consumed bytes are erased once, after the loop, so the spans handed to handle_frame stay valid
  // while it runs.
  plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(at));
}

asio::awaitable<void> Session::run_inner() {
  // Holds the session alive across every co_await below.
  auto self = shared_from_this();
  ssl = SSL_new(relay.inner);
  rbio = BIO_new(BIO_s_mem());
  wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  // Memory BIOs instead of a socket: ciphertext arrives in rbio from WebSocket messages and leaves
  // from wbio through queue_output, where the faults can recut it.
  SSL_set_accept_state(ssl);
  beast::flat_buffer msg;
  for (;;) {
    // stop-reading: once welcomed, the loop returns at its next turn without reading, leaving the
    // WebSocket open and logging no "closed".
    if (stop_reading()) co_return;
    boost::system::error_code ec;
    msg.clear();
    co_await std::visit(
        [&](auto& w) -> asio::awaitable<void> {
          co_await w->async_read(msg, asio::redirect_error(asio::use_awaitable, ec));
        },
        ws);
    if (ec) break;
    // silent-tls: messages are read but never fed to OpenSSL, so the client never gets a reply.
    if (opts.fault("silent-tls")) continue;
    BIO_write(rbio, msg.data().data(), static_cast<int>(msg.size()));
    if (!handshaken) {
      // A message may carry only part of the client's flight; SSL_do_handshake returns WANT_READ
      // until it is complete, and queue_output sends the server's flight as soon as it exists.
      const int rc = SSL_do_handshake(ssl);
      queue_output();
      if (rc == 1) {
        handshaken = true;
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        const unsigned char* alpn = nullptr;
        unsigned alpn_len = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
        // The key in the client certificate becomes key_hex, this session's identity in connect
        // lookups and allow checks.
        X509* peer = SSL_get1_peer_certificate(ssl);
        if (peer) {
          unsigned char* der = nullptr;
          const int len = i2d_X509(peer, &der);
          auto key = identity::ed25519_key_from_cert(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
          if (key) key_hex = base::hex_encode(*key);
          OPENSSL_free(der);
          X509_free(peer);
        }
        log_line("inner", [&](json::Writer& w) {
          w.key("s");
          w.u64(static_cast<std::uint64_t>(id));
          w.key("sni");
          w.string(sni ? sni : "");
          w.key("alpn");
          w.string(std::string_view(reinterpret_cast<const char*>(alpn), alpn ? alpn_len : 0));
          w.key("client_key");
          w.string(key_hex);
        });
      } else if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) {
        log_line("inner_failed", [&](json::Writer& w) {
          w.key("s");
          w.u64(static_cast<std::uint64_t>(id));
        });
        break;
      }
    }
    // Also runs right after the handshake completes, since the message carrying the client's
    // Finished may carry application data as well.
    if (handshaken) take_plain();
    // Sends whatever the handshake, the reads and the handled frames produced.
    queue_output();
  }
  // Reached on a read error, a peer close or a failed inner handshake.
  closed = true;
  log_line("closed", [&](json::Writer& w) {
    w.key("s");
    w.u64(static_cast<std::uint64_t>(id));
  });
}

template <class Ws>
void log_request(int id, const http::request<http::string_body>& req) {
  // Logs the request target, the Host header and the header names in the order received, without
  // their values.
  log_line("ws_request", [&](json::Writer& w) {
    w.key("s");
    w.u64(static_cast<std::uint64_t>(id));
    w.key("target");
    w.string(std::string_view(req.target().data(), req.target().size()));
    w.key("host");
    const auto host = req[http::field::host];
    w.string(std::string_view(host.data(), host.size()));
    w.key("headers");
    w.begin_array();
    for (const auto& f : req) w.string(std::string_view(f.name_string().data(), f.name_string().size()));
    w.end_array();
  });
}

// The WebSocket upgrade over `stream` (TCP or web TLS), then the inner session.
template <class Stream>
asio::awaitable<void> serve_ws(std::shared_ptr<Session> s, Stream stream) {
  // The request is read once here and handed to async_accept, so the upgrade doesn't read it
  // again.
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  log_request<Stream>(s->id, req);
  // http-403: answers 403 and ends without upgrading, so the session never gets a WebSocket.
  if (opts.fault("http-403")) {
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "forbidden";
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto ws = std::make_unique<websocket::stream<Stream>>(std::move(stream));
  co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The WebSocket goes into the session only after a successful upgrade, so ws stays null when the
  // upgrade fails.
  s->ws = std::move(ws);
  co_await s->run_inner();
}

asio::awaitable<void> serve(Relay& relay, tcp::socket sock) {
  boost::system::error_code ec;
  // Session numbers follow accept order from 1, and the session is registered before any
  // handshake, so stdin can address it at once.
  const auto peer = sock.remote_endpoint(ec);
  auto s = std::make_shared<Session>(relay, relay.next_session++, peer.address().to_string());
  relay.sessions[s->id] = s;
  log_line("accept", [&](json::Writer& w) {
    w.key("s");
    w.u64(static_cast<std::uint64_t>(s->id));
    w.key("ip");
    w.string(s->ip);
  });
  // Without --web-cert the WebSocket runs directly over TCP.
  if (!relay.web) {
    co_await serve_ws(s, std::move(sock));
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(sock), *relay.web);
  co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(tls.native_handle(), &alpn, &alpn_len);
  // Logged whether or not the web handshake succeeded; ok tells which, and sni and alpn may then
  // be empty.
  log_line("web_tls", [&](json::Writer& w) {
    w.key("s");
    w.u64(static_cast<std::uint64_t>(s->id));
    w.key("ok");
    w.boolean(!ec);
    w.key("sni");
    w.string(sni ? sni : "");
    w.key("alpn");
    w.string(std::string_view(reinterpret_cast<const char*>(alpn), alpn ? alpn_len : 0));
  });
  if (ec) co_return;
  co_await serve_ws(s, std::move(tls));
}

asio::awaitable<void> accept_loop(Relay& relay, tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    // An accept error ends the loop, and no further connections are served.
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Channel data is many small frames; Nagle would hold each behind the last one's ACK.
    sock.set_option(tcp::no_delay(true), ec);
    // Each connection runs in its own detached coroutine, so a slow one doesn't hold up the next
    // accept.
    asio::co_spawn(relay.io, serve(relay, std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> stdin_loop(Relay& relay) {
  // A duplicate of stdin, so closing this descriptor doesn't close the process's own standard
  // input.
  asio::posix::stream_descriptor in(relay.io, ::dup(STDIN_FILENO));
  asio::streambuf buf;
  for (;;) {
    boost::system::error_code ec;
    // End of input or any read error ends command handling; sessions keep running.
    const std::size_t n = co_await asio::async_read_until(in, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Parses "CMD S ARG". Example: "send 2 {"t":"x"}" gives cmd send, sid 2 and arg the rest of
    // the line, spaces included. A line without a space or with an unknown session number is
    // skipped, and an unknown command is ignored.
    const auto sp1 = line.find(' ');
    if (sp1 == std::string::npos) continue;
    const std::string cmd = line.substr(0, sp1);
    const auto sp2 = line.find(' ', sp1 + 1);
    const int sid = std::atoi(line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1).c_str());
    const std::string arg = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    auto it = relay.sessions.find(sid);
    if (it == relay.sessions.end()) continue;
    auto& s = *it->second;
    // send wraps arg as a logged text frame; raw writes the decoded bytes into the inner TLS
    // without framing or logging, and does nothing if arg isn't valid hex.
    if (cmd == "send") {
      s.send_text(arg);
    } else if (cmd == "raw") {
      if (auto bytes = base::hex_decode(arg)) s.send_plain(*bytes);
    } else if (cmd == "close") {
      s.close_ws();
    } else if (cmd == "cut") {
      s.cut();
    }
  }
}

tcp::endpoint parse_endpoint(const std::string& text) {
  // Splits at the last colon so IPv6 literals work. Example: "[::1]:8080" gives host "[::1]",
  // stripped to "::1", and port 8080.
  const auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return tcp::endpoint(asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
}

int usage() {
  std::fputs("usage: test-relay [--listen ADDR] [--web-cert F --web-key F] [--key relay.pk8] "
             "[--fault NAME]... [--offline N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments come as flag and value pairs; a flag without a value or an unknown flag prints usage
  // and exits with status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--listen") opts.listen = v;
    else if (a == "--web-cert") opts.web_cert = v;
    else if (a == "--web-key") opts.web_key = v;
    else if (a == "--key") opts.key_path = v;
    else if (a == "--fault" && v.starts_with("hello-error=")) opts.hello_error = v.substr(12);
    else if (a == "--fault" && v.starts_with("connect-error=")) opts.connect_error = v.substr(14);
    else if (a == "--fault") opts.faults.insert(v);
    else if (a == "--offline") opts.offline = std::atoi(v.c_str());
    else return usage();
  }
  Relay relay;
  relay.offline_left = opts.offline;
  const InnerIdentity id = opts.fault("ecdsa-inner") ? ecdsa_identity() : ed25519_identity();
  relay.inner = inner_ctx(id);
  // Web TLS is set up only with --web-cert, and --web-key is read then; its ALPN selects only
  // http/1.1.
  if (!opts.web_cert.empty()) {
    relay.web = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    relay.web->use_certificate_chain_file(opts.web_cert);
    relay.web->use_private_key_file(opts.web_key, asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(relay.web->native_handle(), select_alpn, const_cast<char*>("http/1.1"));
  }
  tcp::acceptor acceptor(relay.io);
  const auto ep = parse_endpoint(opts.listen);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  // no-accept: a backlog that one connection of our own fills, and nothing is ever accepted, so
  // the device's connection attempt hangs until its limit.
  acceptor.listen(opts.fault("no-accept") ? 0 : 64);
  // With port 0 the kernel picks one; the first stdout line tells the test which port and which
  // pin to expect.
  const auto port = acceptor.local_endpoint().port();
  std::cout << R"({"port":)" << port << R"(,"pin":")" << id.pin << R"("})" << std::endl;
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  // no-accept: two sockets of our own connect to the listener and accept_loop never starts;
  // fillers keeps them open for the whole run.
  if (opts.fault("no-accept")) {
    for (int i = 0; i < 2; ++i) {
      fillers.push_back(std::make_unique<tcp::socket>(relay.io));
      fillers.back()->async_connect(acceptor.local_endpoint(), [](boost::system::error_code) {});
    }
  } else {
    asio::co_spawn(relay.io, accept_loop(relay, acceptor), asio::detached);
  }
  asio::co_spawn(relay.io, stdin_loop(relay), asio::detached);
  // Runs until no work is left; the stdin loop and, unless no-accept, the accept loop keep it
  // going.
  relay.io.run();
  return 0;
}
