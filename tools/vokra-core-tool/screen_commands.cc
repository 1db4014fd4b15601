// The screen group: the internet settings as the environment makes them, the addresses a
// listener announces and the route class of a peer's, a peer's candidates, and a listener
// registered at the relays.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "net/transport/transport.h"
#include "screen/host/addrs.h"
#include "screen/relay/candidates.h"
#include "screen/relay/registration.h"
#include "screen/settings/internet_config.h"
#include "tools/vokra-core-tool/quic_helpers.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

std::string addr_line(const udp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// screen-env
int run_screen_env(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  // Prints the settings as one JSON object: relays with url, label and hex pin, then the stun list
  // and force_relay.
  const auto c = screen::internet_config();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("relays");
  w.begin_array();
  for (const auto& r : c.relays) {
    w.begin_object();
    w.key("url");
    w.string(r.url);
    w.key("label");
    w.string(r.label);
    w.key("pin");
    w.string(base::hex_encode(r.pin));
    w.end_object();
  }
  w.end_array();
  w.key("stun");
  w.begin_array();
  for (const auto& s : c.stun) w.string(s);
  w.end_array();
  w.key("force_relay");
  w.boolean(c.force_relay);
  w.end_object();
  write_line(out);
  return 0;
}

// local-addrs PORT
int run_local_addrs(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  // A port that parse_port refuses prints usage; otherwise each local address for that port prints
  // on its own line.
  const auto port = screen::parse_port(args[0]);
  if (!port) return usage(self);
  for (const auto& e : screen::host::local_addrs(*port)) write_line(addr_line(e));
  return 0;
}

// screen-route ADDR...
int run_screen_route(const Command&, Args args) {
  const std::vector<std::string> texts(args.begin(), args.end());
  // Every argument is an address text, and the class of the whole set prints as one line.
  write_line(screen::host::route_kind_text(screen::host::route_class(screen::parse_addrs(texts))));
  return 0;
}

// A missing key gives an empty list, not an error; a key that is not an array of strings fails
// with a message naming the key, e.g. "local no es una lista".
base::Result<std::vector<std::string>> text_list(const json::Value& obj, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = obj.find(key);
  if (!v) return out;
  if (!v->is_array()) return base::fail(base::Error(std::string(key) + " no es una lista"));
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return base::fail(base::Error(std::string(key) + " no es una lista de textos"));
    out.emplace_back(e.as_string());
  }
  return out;
}

// peer-cands < CANDS-JSON
int run_peer_cands(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  // Reads the candidate JSON from standard input; only "local" and "srflx" are taken and any other
  // key is ignored.
  auto v = json::Value::from_str(read_stdin());
  if (!v) return tool::fail(v.error());
  if (!v->is_object()) return tool::fail(base::Error("las candidatas no son un objeto"));
  proto::Cands cands;
  auto local = text_list(*v, "local");
  if (!local) return tool::fail(local.error());
  auto srflx = text_list(*v, "srflx");
  if (!srflx) return tool::fail(srflx.error());
  cands.local = std::move(*local);
  cands.srflx = std::move(*srflx);
  // Each candidate address for the peer prints on its own line.
  for (const auto& e : screen::relay::peer_candidates(cands)) write_line(addr_line(e));
  return 0;
}

struct HostArgs {
  std::string identity;
  std::vector<std::string> allow;
  // Defaults to every IPv4 address with a system-chosen port.
  udp::endpoint bind{asio::ip::address_v4::any(), 0};
  // Left empty, the host runs until stopped from outside.
  std::optional<std::chrono::seconds> seconds;
};

// Accepts one incoming connection, prints its remote address as JSON, then echoes each
// bidirectional stream in its own coroutine until accept_bi fails.
asio::awaitable<void> serve_echo(quic::Incoming in) {
  auto conn = co_await in.accept();
  if (!conn) co_return;
  std::shared_ptr<quic::Connection> c = std::move(*conn);
  std::cout << R"({"accepted":")" << addr_line(c->remote_address()) << R"("})" << std::endl;
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) break;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
  }
}

// Each incoming connection gets its own serve_echo coroutine; the loop ends when the endpoint
// stops accepting.
asio::awaitable<void> accept_loop(std::shared_ptr<quic::Endpoint> ep) {
  for (;;) {
    auto in = co_await ep->accept();
    if (!in) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve_echo(std::move(*in)), asio::detached);
  }
}

// Opens a QUIC endpoint on a fresh Mux, serves echo on it, and registers the host at the
// configured relays with the --allow keys. It then checks registration status every 50 ms,
// printing it as JSON only when it changes, until the deadline.
asio::awaitable<int> relay_host(HostArgs a) {
  auto ex = co_await asio::this_coro::executor;
  auto id = load_identity(a.identity);
  if (!id) co_return tool::fail(id.error());
  auto cfg = transport::server_config(*id, "vokra-screen/1", {}, {std::chrono::seconds(10)}, {8, 65536, 1 << 20});
  if (!cfg) co_return tool::fail(cfg.error());
  auto m = mux::Mux::bind(ex, a.bind);
  if (!m) co_return tool::fail(m.error());
  auto ep = transport::make_endpoint(*m, std::move(*cfg));
  if (!ep) co_return tool::fail(ep.error());
  asio::co_spawn(ex, accept_loop(*ep), asio::detached);
  const auto settings = screen::internet_config();
  if (settings.relays.empty()) co_return tool::fail(base::Error("sin relevos"));
  std::optional<screen::relay::RelayRegistration> reg;
  // Holding the registration in an optional lets the wind-down below destroy it at a chosen step;
  // the key list is copied into the lambda, so each call returns the same --allow keys.
  reg.emplace(screen::relay::register_host(*id, *m, settings, [keys = a.allow] { return keys; }));
  // Without --seconds the deadline is the largest time point, so the loop runs until the process
  // is stopped.
  const auto end = a.seconds ? std::chrono::steady_clock::now() + *a.seconds
                             : std::chrono::steady_clock::time_point::max();
  std::vector<screen::relay::RelayStatus> shown;
  asio::steady_timer tick(ex);
  while (std::chrono::steady_clock::now() < end) {
    auto now = screen::relay::status(*reg);
    if (now != shown) {
      std::string line = R"({"status":[)";
      for (std::size_t i = 0; i < now.size(); ++i) line += (i ? "," : "") + screen::relay::status_json(now[i]);
      std::cout << line << "]}" << std::endl;
      shown = std::move(now);
    }
    tick.expires_after(50ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  // Wound down while the loop still runs: the registration's tasks end, then the endpoint's
  // connections; its last handle lets the receive path go, which holds the Mux.
  reg.reset();
  (*ep)->close(0, "");
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(ex, 2s);
    // Waits until the endpoint is idle or 2 s pass, whichever comes first.
    co_await ((*ep)->wait_idle() || limit.async_wait(asio::use_awaitable));
  }
  ep->reset();
  m->reset();
  // One last short wait keeps the loop running while the dropped handles release the receive path.
  tick.expires_after(100ms);
  co_await tick.async_wait(asio::use_awaitable);
  co_return 0;
}

// relay-host --identity F [--allow HEX]... [--bind ADDR] [--seconds N]
int run_relay_host(const Command& self, Args args) {
  HostArgs a;
  // Flag and value pairs; --bind takes the first address parse_addrs returns, and --seconds goes
  // through parse_port, so N has a port's range.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(self);
    const std::string v(args[i + 1]);
    if (args[i] == "--identity") {
      a.identity = v;
    } else if (args[i] == "--allow") {
      a.allow.push_back(v);
    } else if (args[i] == "--bind") {
      auto b = screen::parse_addrs({v});
      if (b.empty()) return tool::fail(usage_error("dirección mala: " + v));
      a.bind = b[0];
    } else if (args[i] == "--seconds") {
      const auto n = screen::parse_port(v);
      if (!n) return usage(self);
      a.seconds = std::chrono::seconds(*n);
    } else {
      return usage(self);
    }
  }
  if (a.identity.empty()) return usage(self);
  asio::io_context io;
  int rc = 0;
  asio::co_spawn(io, relay_host(std::move(a)), [&](std::exception_ptr e, int r) {
    // An exception gives exit code 1, otherwise the code relay_host returned.
    rc = e ? 1 : r;
    io.stop();
  });
  io.run();
  return rc;
}

constexpr Command kScreenCommands[] = {
    {"screen-env", "", run_screen_env},
    {"local-addrs", "PORT", run_local_addrs},
    {"screen-route", "ADDR...", run_screen_route},
    {"peer-cands", "< CANDS-JSON", run_peer_cands},
    {"relay-host", "--identity F [--allow HEX]... [--bind ADDR] [--seconds N]", run_relay_host},
};

}  // namespace

std::span<const Command> screen_commands() { return kScreenCommands; }

}  // namespace tool
