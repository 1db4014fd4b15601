// The QUIC group: a key-pinned server and dialler over the transport layer, for checking it
// against independent QUIC peers. Each prints one line per event as it happens.
//   quic-serve: "ready ADDR KEYHEX", then per connection "accepted PEERKEYHEX alpn=A",
//     "export HEX", "handshake-failed TEXT", "end TEXT". Bidirectional streams are echoed.
//   quic-dial: "peer-key HEX", "export HEX", "datagram-error TEXT", "end TEXT".
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "net/identity/identity.h"
#include "net/transport/transport.h"
#include "tools/vokra-core-tool/quic_helpers.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {

// Implements two command-line subcommands, a QUIC server and a client, for checking the transport
// layer against other QUIC peers. quic_serve and quic_dial parse "--name VALUE" options into
// ServeOptions or DialOptions, using small parsers for addresses, seconds, integers and
// CODE:REASON or LABEL:CTXHEX specs. Each then runs one coroutine on a private io_context and
// returns its exit code. serve binds an endpoint and spawns serve_one for every incoming
// connection; serve_one echoes each bidirectional stream through echo_stream and may close the
// connection on a timer. dial connects through dial_on, which checks the pinned key, sends an
// optional datagram and holds or closes the connection, and then waits for the endpoint to go
// idle.
base::Result<identity::Identity> load_identity(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return base::fail(base::Error("no se puede leer " + std::string(path)));
  base::Bytes doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole file is read as one PKCS#8 document and turned into an identity. An unopenable path
  // fails with a message naming it.
  return identity::identity_from_pkcs8(doc);
}

// Copies the stream back in chunks of up to 64 KiB until the peer finishes or a read fails. A
// failed write returns without finishing the send side. Otherwise the send side is finished after
// the peer's end.
boost::asio::awaitable<void> echo_stream(quic::BiStream s) {
  std::uint8_t buf[65536];
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s.send.write(std::span<const std::uint8_t>(buf, *n))) co_return;
  }
  (void)co_await s.send.finish();
}

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

base::Result<udp::endpoint> parse_addr(std::string_view text) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return base::fail(usage_error("dirección mala: " + std::string(text)));
    // close - 1 characters starting after '[' leaves out both brackets.
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return base::fail(usage_error("dirección mala: " + std::string(text)));
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  unsigned p = 0;
  auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The port must be all digits with nothing after it and no greater than 65535. An empty port
  // fails from_chars.
  if (ec || err != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return base::fail(usage_error("dirección mala: " + std::string(text)));
  return udp::endpoint(addr, static_cast<unsigned short>(p));
}

std::string addr_text(const udp::endpoint& e) {
  // IPv6 is bracketed, so the printed "ready" address can be passed back to parse_addr.
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// Reads decimal seconds, including fractions. "0.25" becomes 250000000 ns. Negative values and
// trailing text are rejected.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text) {
  double s = 0;
  auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), s);
  if (err != std::errc() || ptr != text.data() + text.size() || s < 0) return std::nullopt;
  return std::chrono::nanoseconds(std::llround(s * 1e9));
}

// The whole text must be an unsigned decimal number. A sign or trailing characters give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (err != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

struct CloseRequest {
  std::uint64_t code = 0;
  std::string reason;
};

// Splits at the first colon, so the reason may contain colons. "7:bye: now" gives code 7 and
// reason "bye: now".
std::optional<CloseRequest> parse_close(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto code = parse_u64(text.substr(0, colon));
  if (!code) return std::nullopt;
  return CloseRequest{*code, std::string(text.substr(colon + 1))};
}

struct ExportRequest {
  std::string label;
  base::Bytes context;
};

// Splits at the last colon, so the label may contain colons. "a:b:0011" gives label "a:b" and
// context bytes {0x00, 0x11}.
std::optional<ExportRequest> parse_export(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ctx = base::hex_decode(text.substr(colon + 1));
  if (!ctx) return std::nullopt;
  return ExportRequest{std::string(text.substr(0, colon)), std::move(*ctx)};
}

// Prints nothing without a request. Otherwise one "export" or "export-error" line is printed for
// the connection.
void print_export(const quic::Connection& c, const std::optional<ExportRequest>& req) {
  if (!req) return;
  auto x = c.export_keying_material(req->label, req->context);
  if (x) write_line("export " + base::hex_encode(*x));
  else write_line("export-error " + x.error().display());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// --- quic-serve ---------------------------------------------------------------------------

struct ServeOptions {
  // The limits profile defaults to "open".
  std::string identity, alpn, limits = "open";
  // Port 0 lets the system choose the port. The actual address is printed in the "ready" line.
  udp::endpoint bind{asio::ip::make_address("127.0.0.1"), 0};
  std::chrono::nanoseconds idle = 6s;
  // A scheduled close happens only when both close_after_ms and close are set.
  std::optional<std::uint64_t> close_after_ms;
  std::optional<CloseRequest> close;
  std::optional<ExportRequest> exp;
};

asio::awaitable<void> serve_one(quic::Incoming in, ServeOptions opt) {
  using namespace asio::experimental::awaitable_operators;
  // The handshake finishes here. Its failure, or a missing peer key afterwards, is reported as
  // "handshake-failed" and only that connection is dropped.
  auto conn = co_await in.accept();
  if (!conn) {
    write_line("handshake-failed " + conn.error().display());
    co_return;
  }
  std::shared_ptr<quic::Connection> c = std::move(*conn);
  auto key = transport::peer_key(*c);
  if (!key) {
    write_line("handshake-failed " + key.error().display());
    co_return;
  }
  write_line("accepted " + base::hex_encode(*key) + " alpn=" + c->alpn());
  print_export(*c, opt.exp);
  auto ex = co_await asio::this_coro::executor;
  if (opt.close_after_ms && opt.close) {
    // The timer holds only a weak reference, so it does not keep the connection alive. If the
    // connection is already gone when the timer fires, nothing happens.
    std::weak_ptr<quic::Connection> weak = c;
    asio::co_spawn(
        ex,
        [weak, ms = *opt.close_after_ms, req = *opt.close]() -> asio::awaitable<void> {
          co_await sleep_for(std::chrono::milliseconds(ms));
          if (auto c = weak.lock()) c->close(req.code, req.reason);
        },
        asio::detached);
  }
  // This coroutine holds its own shared_ptr, so the connection outlives serve_one as long as
  // streams are being accepted. Each stream gets its own echo coroutine, and the loop stops when
  // accept_bi fails.
  asio::co_spawn(
      ex,
      [c]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await c->accept_bi();
          if (!s) break;
          asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)),
                         asio::detached);
        }
      },
      asio::detached);
  // Waits for the connection to close and prints its close reason as the "end" line.
  auto info = co_await c->closed();
  write_line("end " + info.error().display());
}

asio::awaitable<int> serve(ServeOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  auto id = load_identity(opt.identity);
  if (!id) co_return tool::fail(id.error());
  // These values stay in effect for "screen", because only "call" and "open" replace them.
  transport::ServerLimits limits{64, 65536, 65536};
  if (opt.limits == "call") limits = {32, 65536, 65536};
  if (opt.limits == "open") limits = {64, 1048576, 33554432};
  auto cfg = transport::server_config(*id, opt.alpn, transport::KeepAlive{},
                                      transport::IdleTimeout{opt.idle}, limits);
  if (!cfg) co_return tool::fail(cfg.error());
  // "open" also raises both stream counts to 256 once the config has been built.
  if (opt.limits == "open") {
    cfg->transport.max_streams_bidi = 256;
    cfg->transport.max_streams_uni = 256;
  }
  auto mux = mux::Mux::bind(ex, opt.bind);
  if (!mux) co_return tool::fail(mux.error());
  auto ep = transport::make_endpoint(*mux, std::move(*cfg));
  if (!ep) co_return tool::fail(ep.error());
  // The public key is printed in hex so a dialler can pin it with --expect.
  write_line("ready " + addr_text((*ep)->local_endpoint()) + " " + base::hex_encode(id->public_key));
  for (;;) {
    // Every accepted connection gets its own copy of the options. Only a failing accept ends the
    // loop, and it fails the command.
    auto in = co_await (*ep)->accept();
    if (!in) co_return tool::fail(in.error());
    asio::co_spawn(ex, serve_one(std::move(*in), opt), asio::detached);
  }
}

// Every option needs a following value. An unknown option, or one with no value, returns usage.
int quic_serve(const Command& self, Args args) {
  ServeOptions opt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto a = args[i];
    const bool has = i + 1 < args.size();
    if (a == "--identity" && has) opt.identity = args[++i];
    else if (a == "--alpn" && has) opt.alpn = args[++i];
    else if (a == "--bind" && has) {
      auto b = parse_addr(args[++i]);
      if (!b) return tool::fail(b.error());
      opt.bind = *b;
    } else if (a == "--idle" && has) {
      auto s = parse_seconds(args[++i]);
      if (!s) return usage(self);
      opt.idle = *s;
    } else if (a == "--limits" && has) {
      opt.limits = args[++i];
      if (opt.limits != "call" && opt.limits != "screen" && opt.limits != "open") return usage(self);
    } else if (a == "--close-after" && has) {
      opt.close_after_ms = parse_u64(args[++i]);
      if (!opt.close_after_ms) return usage(self);
    } else if (a == "--close" && has) {
      opt.close = parse_close(args[++i]);
      if (!opt.close) return usage(self);
    } else if (a == "--export" && has) {
      opt.exp = parse_export(args[++i]);
      if (!opt.exp) return usage(self);
    } else {
      return usage(self);
    }
  }
  // --identity and --alpn are required.
  if (opt.identity.empty() || opt.alpn.empty()) return usage(self);
  asio::io_context io;
  int rc = 0;
  // An exception maps to exit code 1, otherwise serve's result is used. Stopping io makes run
  // return even while detached connection coroutines are still pending.
  asio::co_spawn(io, serve(std::move(opt)), [&](std::exception_ptr e, int r) {
    rc = e ? 1 : r;
    io.stop();
  });
  io.run();
  return rc;
}

// --- quic-dial ----------------------------------------------------------------------------

struct DialOptions {
  std::string identity, alpn;
  std::chrono::nanoseconds idle = 6s;
  // An empty value is passed on as KeepAlive with no interval.
  std::optional<std::chrono::nanoseconds> keep_alive;
  std::optional<std::string> expect;
  std::optional<ExportRequest> exp;
  // When set, a datagram of this many bytes is sent after the handshake.
  std::optional<std::size_t> datagram;
  std::optional<std::uint64_t> hold_ms;
  std::optional<CloseRequest> close;
  udp::endpoint addr;
};

asio::awaitable<int> dial_on(quic::Endpoint& ep, const DialOptions& opt);

asio::awaitable<int> dial(DialOptions opt) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto id = load_identity(opt.identity);
  if (!id) co_return tool::fail(id.error());
  // Binds to the wildcard address of the target's family on port 0, so IPv6 targets use a v6
  // socket.
  const udp::endpoint bind(opt.addr.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                      : asio::ip::address(asio::ip::address_v4::any()),
                           0);
  auto ep = transport::client_endpoint(ex, *id, bind, opt.alpn, transport::KeepAlive{opt.keep_alive},
                                       transport::IdleTimeout{opt.idle});
  if (!ep) co_return tool::fail(ep.error());
  int rc = co_await dial_on(**ep, opt);
  // Lets the close reach the peer, and the endpoint wind down, before the process ends. Every
  // path above has closed its connection, so this takes three probe timeouts at most; the
  // bound only guards against a fault.
  co_await ((*ep)->wait_idle() || sleep_for(30s));
  co_return rc;
}

asio::awaitable<int> dial_on(quic::Endpoint& ep, const DialOptions& opt) {
  using namespace asio::experimental::awaitable_operators;
  {
    auto connected = co_await transport::connect(ep, opt.addr);
    if (!connected) co_return tool::fail(connected.error());
    auto c = std::move(connected->connection);
    const std::string key = base::hex_encode(connected->key);
    write_line("peer-key " + key);
    // --expect is lowercased and then compared with the printed key. A mismatch closes the
    // connection with code 1 and fails the command.
    if (opt.expect) {
      std::string want = *opt.expect;
      for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (want != key) {
        c->close(1, "wrong peer");
        co_return tool::fail(base::Error("wrong peer"));
      }
    }
    print_export(*c, opt.exp);
    if (opt.datagram) {
      // The payload is the byte 0x5a repeated N times. A send error is only printed and does not
      // fail the command.
      base::Bytes d(*opt.datagram, 0x5a);
      if (auto r = c->send_datagram(d); !r) write_line("datagram-error " + r.error().display());
    }
    // With --hold-ms, the code waits for the peer's close or for the timer. With neither --hold-ms
    // nor --close, it waits for the peer's close. With only --close, it closes at once.
    bool ended = false;
    if (opt.hold_ms) {
      auto r = co_await (c->closed() || sleep_for(std::chrono::milliseconds(*opt.hold_ms)));
      // Index 0 means closed() completed before the timer did.
      if (r.index() == 0) {
        write_line("end " + std::get<0>(r).error().display());
        ended = true;
      }
    } else if (!opt.close) {
      auto info = co_await c->closed();
      write_line("end " + info.error().display());
      ended = true;
    }
    // The requested close is sent only when the peer did not end the connection first.
    if (!ended && opt.close) c->close(opt.close->code, opt.close->reason);
  }
  co_return 0;
}

// Takes exactly one positional ADDR. A second positional, or an unknown "--" option, returns
// usage.
int quic_dial(const Command& self, Args args) {
  DialOptions opt;
  std::optional<std::string_view> addr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto a = args[i];
    const bool has = i + 1 < args.size();
    if (a == "--identity" && has) opt.identity = args[++i];
    else if (a == "--alpn" && has) opt.alpn = args[++i];
    else if (a == "--idle" && has) {
      auto s = parse_seconds(args[++i]);
      if (!s) return usage(self);
      opt.idle = *s;
    } else if (a == "--keep-alive-ms" && has) {
      auto ms = parse_u64(args[++i]);
      if (!ms) return usage(self);
      opt.keep_alive = std::chrono::milliseconds(*ms);
    } else if (a == "--expect" && has) opt.expect = std::string(args[++i]);
    else if (a == "--export" && has) {
      opt.exp = parse_export(args[++i]);
      if (!opt.exp) return usage(self);
    } else if (a == "--datagram" && has) {
      auto n = parse_u64(args[++i]);
      if (!n) return usage(self);
      opt.datagram = static_cast<std::size_t>(*n);
    } else if (a == "--hold-ms" && has) {
      opt.hold_ms = parse_u64(args[++i]);
      if (!opt.hold_ms) return usage(self);
    } else if (a == "--close" && has) {
      opt.close = parse_close(args[++i]);
      if (!opt.close) return usage(self);
    } else if (!a.starts_with("--") && !addr) {
      addr = a;
    } else {
      return usage(self);
    }
  }
  if (opt.identity.empty() || opt.alpn.empty() || !addr) return usage(self);
  // The address is parsed only after every option has been read, so a bad address fails even when
  // the options are valid.
  auto parsed = parse_addr(*addr);
  if (!parsed) return tool::fail(parsed.error());
  opt.addr = *parsed;
  asio::io_context io;
  int rc = 0;
  // An exception maps to exit code 1, otherwise dial's result is used, and the io_context is
  // stopped.
  asio::co_spawn(io, dial(std::move(opt)), [&](std::exception_ptr e, int r) {
    rc = e ? 1 : r;
    io.stop();
  });
  io.run();
  return rc;
}

const Command kQuicCommands[] = {
    {"quic-serve",
     "--identity F --alpn A [--bind ADDR] [--idle SECONDS] [--limits call|screen|open] "
     "[--close-after MS --close CODE:REASON] [--export LABEL:CTXHEX]",
     quic_serve},
    {"quic-dial",
     "--identity F --alpn A [--idle SECONDS] [--keep-alive-ms N] [--expect HEX] "
     "[--export LABEL:CTXHEX] [--datagram BYTES] [--hold-ms N] [--close CODE:REASON] ADDR",
     quic_dial},
};

}  // namespace

// Exposes the static QUIC command table as a span.
std::span<const Command> quic_commands() { return kQuicCommands; }

}  // namespace tool
