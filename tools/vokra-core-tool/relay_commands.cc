// The relay group: relay addresses and lists, STUN probes, candidate gathering, and a live
// relay session driven from the command line.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "net/identity/identity.h"
#include "net/internet/internet.h"
#include "net/mux/mux.h"
#include "net/proto/relay_msg.h"
#include "net/signal/signal.h"
#include "net/signal/url.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

namespace asio = boost::asio;

// How long exchange waits for the relay's answer after sending the hello or the connect message;
// the event loop later uses its own 50 ms wait instead.
constexpr auto kAnswerWait = std::chrono::seconds(8);

// relay-url TEXT
int run_relay_url(const Command& self, Args args) {
  // Parses one relay address and prints its parts; std::to_string on the bool prints secure as 1
  // or 0.
  if (args.size() != 1) return usage(self);
  auto u = relay_signal::parse_url(args[0]);
  if (!u) return tool::fail(base::Error(std::string(relay_signal::kErrBadAddress) + ": " + std::string(args[0])));
  write_line("secure=" + std::to_string(u->secure) + " host=" + u->host + " port=" + std::to_string(u->port) +
             " path=" + u->path);
  return 0;
}

// relay-list [--default-pin HEX] TEXT
int run_relay_list(const Command& self, Args args) {
  // With "--default-pin HEX" followed by a text, the pin is parsed first and handed to
  // parse_relays; with only a text, the one-argument overload is used. A pin that does not parse
  // prints usage.
  std::optional<relay_signal::Pin> pin;
  std::size_t i = 0;
  bool custom_default = false;
  if (args.size() == 3 && args[0] == "--default-pin") {
    pin = proto::parse_key_hex(args[1]);
    if (!pin) return usage(self);
    custom_default = true;
    i = 2;
  }
  // i is 0 or 2 here, so exactly one text must follow; any other count, or the pin flag out of
  // place, prints usage.
  if (args.size() != i + 1) return usage(self);
  const auto list = custom_default ? internet::parse_relays(args[i], pin) : internet::parse_relays(args[i]);
  // Each relay prints as label, url and the hex of its pin on one line.
  for (const auto& r : list) write_line(r.label + " " + r.url + " " + base::hex_encode(r.pin));
  return 0;
}

// Splits "HOST:PORT" at the last colon so IPv6 works, stripping one pair of brackets: "[::1]:443"
// gives host "::1" and port 443. Text with no colon, or a host that is not a literal address,
// gives nothing.
std::optional<stun::Endpoint> endpoint_arg(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (port < 0 || port > 65535) return std::nullopt;
  return stun::Endpoint(addr, static_cast<std::uint16_t>(port));
}

// The receive path QUIC would run on the Mux: it matches STUN answers to their probes. Nothing
// here speaks QUIC, so what passes the QUIC test is dropped.
asio::awaitable<void> receive_loop(std::shared_ptr<mux::Mux> m) {
  // Eight 64 KiB buffers let one recv_batch take up to eight datagrams; meta has one entry per
  // buffer.
  std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(65536));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<quic::RecvMeta> meta(bufs.size());
  for (;;) {
    // The count is not used, since receiving is what lets the Mux match STUN answers; the loop
    // ends on the first failed batch, which is how bind_port's stop ends it.
    auto n = co_await m->recv_batch(bufs, meta);
    if (!n) co_return;
  }
}

// Binds the Mux the probes go through ("--bind ADDR", or 0.0.0.0:0) and starts its receive path,
// which `stop` ends. The receive path's wait is held by the Mux itself, so it must be ended
// before the io_context goes, or the two would keep each other alive; `stop` must outlive `io`.
base::Result<std::shared_ptr<mux::Mux>> bind_port(asio::io_context& io, const std::optional<std::string>& bind,
                                                  asio::cancellation_signal& stop) {
  // Without --bind the Mux listens on every IPv4 address with port 0, so the system picks the
  // port.
  stun::Endpoint local(asio::ip::address_v4::any(), 0);
  if (bind) {
    auto ep = endpoint_arg(*bind);
    if (!ep) return base::fail(base::Error("dirección mala: " + *bind));
    local = *ep;
  }
  auto m = mux::Mux::bind(io.get_executor(), local);
  if (!m) return base::fail(std::move(m).error());
  // The receive loop gets stop's slot, so a terminal emit on stop cancels its pending receive.
  asio::co_spawn(io, receive_loop(*m), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  return m;
}

// stun-probe [--bind ADDR] ADDR...
int run_stun_probe(const Command& self, Args args) {
  std::optional<std::string> bind;
  std::vector<std::string> servers;
  // --bind takes the next argument; a trailing --bind with nothing after it is kept as a server
  // name, and every other argument is a server.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--bind" && i + 1 < args.size()) {
      bind = std::string(args[++i]);
    } else {
      servers.emplace_back(args[i]);
    }
  }
  if (servers.empty()) return usage(self);
  asio::cancellation_signal stop;
  asio::io_context io;
  auto port = bind_port(io, bind, stop);
  if (!port) return tool::fail(port.error());
  int rc = 0;
  // Resolves each server, probes all resolved ones in one batch, then prints one line per server
  // in the order given. index maps probe k back to its server: with servers a, b, c where b does
  // not resolve, resolved is [a, c], index is [0, 2], and results[1] fills lines[2].
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<stun::Endpoint> resolved;
    std::vector<std::string> lines(servers.size());
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      auto ep = co_await internet::resolve_v4(servers[i]);
      if (!ep) {
        lines[i] = servers[i] + " error no se resuelve";
        continue;
      }
      index.push_back(i);
      resolved.push_back(*ep);
    }
    auto results = co_await internet::probe_stun((*port)->stun_port(), resolved);
    for (std::size_t k = 0; k < results.size(); ++k) {
      const auto& r = results[k];
      lines[index[k]] = servers[index[k]] + " " +
                        (r.mapped ? internet::endpoint_text(*r.mapped) : "error " + r.mapped.error().display());
    }
    for (const auto& l : lines) write_line(l);
    // Emitting stop ends the receive loop so io.run can return.
    stop.emit(asio::cancellation_type::terminal);
  }, asio::detached);
  io.run();
  return rc;
}

// gather [--bind ADDR] [--force-relay] TEXT...
int run_gather(const Command&, Args args) {
  std::optional<std::string> bind;
  bool force = false;
  std::vector<std::string> servers;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--bind" && i + 1 < args.size()) {
      bind = std::string(args[++i]);
    } else if (args[i] == "--force-relay") {
      force = true;
    } else {
      servers.emplace_back(args[i]);
    }
  }
  if (force) {
    write_line(proto::Cands{}.to_json());
    return 0;
  }
  asio::cancellation_signal stop;
  asio::io_context io;
  auto port = bind_port(io, bind, stop);
  if (!port) return tool::fail(port.error());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Gathers this device's candidates through the bound port and the given servers and prints
    // them as one JSON object.
    auto cands = co_await internet::gather_candidates((*port)->stun_port(), servers);
    write_line(cands.to_json());
    stop.emit(asio::cancellation_type::terminal);
  }, asio::detached);
  io.run();
  return 0;
}

// Channel data from the relay, shown as "data CHAN LEN".
class PrintSink : public relay_signal::DataSink {
 public:
  // Only the channel and the byte count are printed, never the bytes themselves.
  void deliver(std::uint64_t chan, std::span<const std::uint8_t> bytes) override {
    std::cout << "data " << chan << " " << bytes.size() << std::endl;
  }
};

struct SessionArgs {
  std::string identity_path;
  std::string relay;
  // Viewer unless --role host is given.
  proto::RelayRole role = proto::RelayRole::viewer;
  std::vector<std::string> allow, stun;
  // When set, a Connect naming this key is sent after the hello.
  std::optional<std::string> connect;
};

// Lines of stdin after the set-up: "allow D...", "update", "big N" (an allow whose text is N
// bytes long), "data CHAN HEX", "pause" and "resume" (event printing).
asio::awaitable<void> read_commands(relay_signal::Signal& sig, const proto::Cands& cands, bool& paused,
                                    mux::RelaySender& data, asio::io_context& io,
                                    asio::cancellation_signal& stop) {
  // The stream_descriptor closes the descriptor it owns when destroyed, so it is given a duplicate
  // and standard input itself stays open.
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  asio::streambuf buf;
  for (;;) {
    // Reads up to the next newline; any error, end of input included, leaves the loop and ends the
    // whole session.
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // n counts bytes through the newline, which may be fewer than the buffer holds, so only those
    // are copied and consumed and the rest waits for the next line.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::vector<std::string> words;
    // Splits on single spaces and drops empty pieces, so "data  7 ab" gives data, 7, ab; letting
    // at reach the line's size with min() catches the last word.
    for (std::size_t at = 0; at <= line.size();) {
      const auto sp = std::min(line.find(' ', at), line.size());
      if (sp > at) words.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    if (words.empty()) continue;
    std::optional<proto::ToRelay> msg;
    // Unknown words, and "big" or "data" with the wrong word count, set no message and are
    // ignored.
    if (words[0] == "allow") {
      // Every word after "allow" goes into the list, so "allow" alone sends an empty list.
      msg = proto::ToRelay{proto::ToRelay::Allow{{words.begin() + 1, words.end()}}};
    } else if (words[0] == "update") {
      msg = proto::ToRelay{proto::ToRelay::Update{cands}};
    } else if (words[0] == "big" && words.size() == 2) {
      // {"t":"allow","allow":["x...x"]} is 25 bytes around the text.
      const std::size_t want = std::stoul(words[1]);
      // For N = 100 the text is 75 x's, making the whole message 100 bytes; N of 25 or less gives
      // an empty text.
      msg = proto::ToRelay{proto::ToRelay::Allow{{std::string(want > 25 ? want - 25 : 0, 'x')}}};
    } else if (words[0] == "data" && words.size() == 3) {
      auto bytes = base::hex_decode(words[2]);
      // Payloads go to the data sender, not the signal; "dropped" is printed when the hex does not
      // decode or try_push refuses the item.
      const bool pushed = bytes && data.try_push(mux::RelayItem{std::stoull(words[1]), *bytes});
      std::cout << (pushed ? "queued" : "dropped") << std::endl;
    } else if (words[0] == "pause") {
      // pause and resume only flip the flag relay_session's event loop checks; commands are still
      // read and sent while paused.
      paused = true;
    } else if (words[0] == "resume") {
      paused = false;
    }
    if (msg) {
      auto sent = co_await sig.send(*msg);
      std::cout << (sent ? std::string("sent") : "send error " + sent.error().display()) << std::endl;
    }
  }
  // Once input ends, stop ends the Mux receive loop and io.stop ends relay_session's event loop,
  // which otherwise exits only when the relay closes.
  stop.emit(asio::cancellation_type::terminal);
  io.stop();
}

// Loads the identity, binds a Mux on any address, connects to the relay, then sends the hello (and
// the connect, if asked) and prints each answer. After that read_commands runs beside an event
// loop that prints every message the relay sends until the relay closes or input ends.
asio::awaitable<int> relay_session(SessionArgs a, asio::io_context& io, asio::cancellation_signal& stop) {
  std::ifstream in(a.identity_path, std::ios::binary);
  // An unreadable file reads as no bytes, leaving the decision to identity_from_pkcs8.
  base::Bytes pkcs8((std::istreambuf_iterator<char>(in)), {});
  auto id = identity::identity_from_pkcs8(pkcs8);
  if (!id) co_return tool::fail(id.error());
  auto relay = internet::parse_relay_entry(a.relay, std::nullopt);
  if (!relay) co_return tool::fail(base::Error(std::string(relay_signal::kErrBadAddress) + ": " + a.relay));
  auto port = bind_port(io, std::nullopt, stop);
  if (!port) co_return tool::fail(port.error());
  // The given relay is the only one in the config, joined by the --stun servers, with the flag set
  // to false.
  internet::InternetConfig config{{*relay}, a.stun, false};
  auto got = co_await internet::connect(*relay, *id, (*port)->stun_port(), std::make_shared<PrintSink>(), config);
  // Candidates print before the signal is checked, so they show even when the connection fails.
  std::cout << "cands " << got.cands.to_json() << std::endl;
  if (!got.signal) co_return tool::fail(got.signal.error());
  auto& sig = *got.signal;
  // Sends one message and waits up to kAnswerWait for the relay's reply, printing it; a failed
  // send or no answer makes the session fail.
  auto exchange = [&](const proto::ToRelay& msg) -> asio::awaitable<base::Result<void>> {
    auto sent = co_await sig.send(msg);
    if (!sent) co_return base::fail(sent.error());
    auto answer = co_await relay_signal::await_answer(sig, kAnswerWait);
    if (!answer) co_return base::fail(answer.error());
    std::cout << "answer " << answer->serialize() << std::endl;
    co_return base::Result<void>{};
  };
  // Messages are named locals: GCC 12 mishandles temporaries built inside a co_await.
  const proto::ToRelay hello{proto::ToRelay::Hello{a.role, proto::kRelayVersion, got.cands, a.allow}};
  if (auto r = co_await exchange(hello); !r) {
    co_return tool::fail(r.error());
  }
  if (a.connect) {
    const proto::ToRelay connect{proto::ToRelay::Connect{1, *a.connect, got.cands}};
    if (auto r = co_await exchange(connect); !r) {
      co_return tool::fail(r.error());
    }
  }
  bool paused = false;
  // data, paused and got live in this frame and read_commands holds them by reference; when the
  // session returns, its completion handler stops io, so read_commands is not resumed afterwards.
  auto data = sig.data_sender();
  asio::co_spawn(io, read_commands(sig, got.cands, paused, data, io, stop), asio::detached);
  asio::steady_timer idle(io);
  // While paused the loop only sleeps in 20 ms steps and reads nothing from the signal; otherwise
  // it waits up to 50 ms per event. Timeouts and other errors are skipped, and only a closed relay
  // ends the session, with failure.
  for (;;) {
    if (paused) {
      idle.expires_after(std::chrono::milliseconds(20));
      co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto ev = co_await relay_signal::await_answer(sig, std::chrono::milliseconds(50));
    if (ev) {
      std::cout << "event " << ev->serialize() << std::endl;
    } else if (ev.error().message() == relay_signal::kErrRelayClosed) {
      co_return tool::fail(ev.error());
    }
  }
}

// relay-session --identity F --relay URL@PIN [--role host|viewer] [--allow DIGEST]...
//               [--stun TEXT]... [--connect KEYHEX]
int run_relay_session(const Command& self, Args args) {
  SessionArgs a;
  // Options come in flag and value pairs; an odd count, an unknown flag or a --role other than
  // host or viewer prints usage. Repeated --allow and --stun accumulate, while other flags keep
  // their last value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(self);
    const std::string v(args[i + 1]);
    if (args[i] == "--identity") a.identity_path = v;
    else if (args[i] == "--relay") a.relay = v;
    else if (args[i] == "--role" && (v == "host" || v == "viewer")) a.role = v == "host" ? proto::RelayRole::host : proto::RelayRole::viewer;
    else if (args[i] == "--allow") a.allow.push_back(v);
    else if (args[i] == "--stun") a.stun.push_back(v);
    else if (args[i] == "--connect") a.connect = v;
    else return usage(self);
  }
  // --identity and --relay are both required.
  if (a.identity_path.empty() || a.relay.empty()) return usage(self);
  asio::cancellation_signal stop;
  asio::io_context io;
  int rc = 0;
  // The handler gives 1 for an exception, else the session's own code, then cancels the receive
  // loop and stops io so read_commands and any other pending work end too.
  asio::co_spawn(io, relay_session(std::move(a), io, stop), [&](std::exception_ptr e, int r) {
    rc = e ? 1 : r;
    stop.emit(asio::cancellation_type::terminal);
    io.stop();
  });
  io.run();
  return rc;
}

constexpr Command kRelayCommands[] = {
    {"relay-url", "TEXT", run_relay_url},
    {"relay-list", "[--default-pin HEX] TEXT", run_relay_list},
    {"stun-probe", "[--bind ADDR] ADDR...", run_stun_probe},
    {"gather", "[--bind ADDR] [--force-relay] TEXT...", run_gather},
    {"relay-session",
     "--identity F --relay URL@PIN [--role host|viewer] [--allow DIGEST]... [--stun TEXT]... [--connect KEYHEX]",
     run_relay_session},
};

}  // namespace

std::span<const Command> relay_commands() { return kRelayCommands; }

}  // namespace tool
