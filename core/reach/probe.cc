/*
 * Probes an anchor as a new device would: parse the host-and-port text, resolve the name to its
 * first IPv4 address, make a throwaway identity and client endpoint, connect, send a greeting and
 * read one answer. visit writes the handshake time and the answer into the AnchorProbe that probe
 * owns. It returns the anchor's key, from which probe derives the short id. Each network step
 * races a timer, and probe waits for the endpoint to go idle before returning, on success or
 * failure.
 */
#include "core/reach/probe.h"

#include <charconv>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/writer.h"
#include "core/client/route.h"
#include "core/model/unicode.h"
#include "core/wire/client_msg.h"
#include "core/wire/frame.h"
#include "core/wire/quic_stream.h"
#include "net/identity/generate.h"
#include "net/identity/identity.h"
#include "net/quic/errors.h"
#include "net/resolve/resolve.h"
#include "net/transport/transport.h"

namespace reach {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::string_view kAlpn = "vokra/1";
// Only guards against a fault of the QUIC layer: a closed connection needs a few round trips.
constexpr auto kWindDownGuard = 30s;

// Wraps one of the fixed error texts as a base::Error.
base::Error err(std::string_view text) { return base::Error(std::string(text)); }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // The error code is captured so that a timer cancelled by a lost race ends quietly instead of
  // throwing.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

// "name:port", "a.b.c.d:port" or "[v6]:port".
std::optional<Target> split_target(std::string_view addr) {
  // The last colon splits, so an IPv6 literal's own colons stay in the host. For example,
  // "[::1]:443" gives host ::1 and port 443, while "h:", "h:70000" and "h:4x" are refused.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535)
    return std::nullopt;
  return Target{std::string(host), static_cast<std::uint16_t>(value)};
}

// What the anchor answers a new device's greeting. Only failing to greet is an error.
asio::awaitable<base::Result<std::string>> greet(quic::Connection& conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return base::fail(std::move(bi).error());
  wire::QuicSendStream send(std::move(bi->send));
  wire::QuicRecvStream recv(std::move(bi->recv));
  const wire::ClientMsg hello = wire::ClientMsg::Hello{1, "probe", 0, {}};
  if (auto sent = co_await wire::write_client_frame(send, hello); !sent) {
    co_return base::fail(std::move(sent).error());
  }
  // The read races the answer limit; index 1 means the timer finished first.
  auto got = co_await (wire::read_server_frame(recv) || sleep_for(kAnswerLimit));
  if (got.index() == 1) co_return std::string(kAnswerSilent);
  auto& msg = std::get<0>(got);
  // A failed read is reported as answer text, not as an error.
  if (!msg) co_return "error: " + msg.error().display();
  // A read that yields no message is reported as closed.
  if (!*msg) co_return std::string(kAnswerClosed);
  co_return answer_text(**msg);
}

// Connects, greets and closes "probe"; fills the handshake time and the answer.
asio::awaitable<base::Result<crypto::PublicKey>> visit(quic::Endpoint& ep, const udp::endpoint& to,
                                                       AnchorProbe& out) {
  const auto start = std::chrono::steady_clock::now();
  auto raced = co_await (transport::connect(ep, to) || sleep_for(kConnectLimit));
  if (raced.index() == 1) co_return base::fail(err(kErrNoHandshake));
  auto& connected = std::get<0>(raced);
  if (!connected) {
    // The handshake runs under the 8 s idle timeout too, and the QUIC layer may give up a
    // moment before the limit does: the same silence, told the same way.
    const auto& e = connected.error();
    if (e.message() == transport::kErrConnect && e.cause() &&
        e.cause()->message() == quic::kErrTimedOut)
      co_return base::fail(err(kErrNoHandshake));
    co_return base::fail(std::move(connected).error());
  }
  // The time from the start of connect to a finished handshake, in whole milliseconds.
  out.handshake_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            start)
          .count());
  auto answer = co_await greet(*connected->connection);
  // Closed here, while this side still holds the connection: its last handle going would
  // close it without the reason.
  connected->connection->close(0, kCloseReason);
  // The close comes before this check, so a failed greeting still closes with the reason.
  if (!answer) co_return base::fail(std::move(answer).error());
  out.answer = std::move(*answer);
  // The anchor's key from the handshake, which probe shortens into anchor_id.
  co_return connected->key;
}

}  // namespace

std::string answer_text(const wire::ServerMsg& msg) {
  if (std::holds_alternative<wire::ServerMsg::NeedPair>(msg.msg)) return std::string(kAnswerNeedPair);
  // Cut by scalar values, so a multi-byte character is never split.
  return std::string(text::first_scalars(msg.debug_text(), kAnswerChars));
}

std::string AnchorProbe::to_json() const {
  std::string s;
  json::Writer w(s);
  w.begin_object();
  w.key("addr");
  w.string(addr);
  w.key("ip");
  w.string(ip);
  w.key("route");
  w.string(client::route_text(route));
  w.key("handshake_ms");
  w.u64(handshake_ms);
  w.key("anchor_id");
  w.string(anchor_id);
  w.key("answer");
  w.string(answer);
  w.end_object();
  return s;
}

asio::awaitable<base::Result<AnchorProbe>> probe(std::string host) {
  AnchorProbe out;
  // Any colon is taken as a port, so only a host with no colon gets :47810 appended before
  // splitting.
  out.addr = host.find(':') == std::string::npos ? host + std::string(kDefaultPort) : host;
  const auto target = split_target(out.addr);
  if (!target) co_return base::fail(err(kErrBadAddr));

  // A resolver timeout becomes the fixed late-name text; other resolver errors pass through.
  auto found = co_await resolve::lookup(target->host, kResolveLimit);
  if (!found) {
    if (found.error().message() == resolve::kErrTimeout) co_return base::fail(err(kErrResolveLate));
    co_return base::fail(std::move(found).error());
  }
  std::optional<asio::ip::address_v4> v4;
  // The first IPv4 address in resolver order is used; IPv6 results are skipped.
  for (const auto& a : *found) {
    if (a.is_v4()) {
      v4 = a.to_v4();
      break;
    }
  }
  if (!v4) co_return base::fail(err(kErrNoIpv4));
  out.ip = v4->to_string();

  // A fresh identity is made on every call, and nothing keeps it.
  auto id = identity::generate_identity_pkcs8();
  if (!id) co_return base::fail(std::move(id).error());
  // Bound to any local IPv4 address with port 0, so the system picks the port.
  auto ep = transport::client_endpoint(co_await asio::this_coro::executor, id->network,
                                       udp::endpoint(asio::ip::address_v4::any(), 0), kAlpn,
                                       transport::KeepAlive{kKeepAlive},
                                       transport::IdleTimeout{kIdleTimeout});
  if (!ep) co_return base::fail(std::move(ep).error());
  auto key = co_await visit(**ep, udp::endpoint(*v4, target->port), out);
  // Waits, even after a failed visit, for the endpoint to finish closing, bounded by the guard. An
  // error from visit is returned only after that.
  co_await ((*ep)->wait_idle() || sleep_for(kWindDownGuard));
  if (!key) co_return base::fail(std::move(key).error());

  out.route = client::route_class(*v4);
  out.anchor_id = identity::format_short_id(identity::short_id(*key));
  co_return out;
}

}  // namespace reach
