/*
 * Connects a viewer to a sharing host and gives back the running session. connect binds a UDP mux
 * on an IPv4 port of the system's choosing, builds a QUIC client endpoint with the viewer's
 * identity, and lets relay::race_paths pick the direct or relayed path. It then opens a
 * bidirectional control stream, sends the hello and waits up to six seconds for Welcome or Denied.
 * On Welcome it builds the shared event queue, control queue and clock offset, spawns the session
 * coroutines and releases the guard so the endpoint outlives the call; any earlier return closes
 * the endpoint through CloseUnlessKept.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "net/internet/internet.h"
#include "net/transport/transport.h"
#include "screen/relay/race.h"
#include "screen/view/link.h"
#include "screen/view/tasks.h"
#include "screen/wire/frame.h"

namespace screen::view {
namespace {

using namespace asio::experimental::awaitable_operators;

// Set in the client config; the tests' raw host serves the same text, and a host with another one
// cannot complete the handshake with this viewer.
constexpr std::string_view kAlpn = "vokra-screen/1";
// Limit on the wait for the host's answer to the hello; hello_limit_test checks it as 6000 ms,
// give or take 300.
constexpr auto kHelloAnswer = std::chrono::seconds(6);

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = base::log::get("vokra_share::view");
  return l;
}

std::unexpected<ViewError> failed(std::string text) { return std::unexpected(ViewError{ViewError::Failed{std::move(text)}}); }

// Denied keeps the relay's text, wrong_peer carries none, and unreachable, or any kind the switch
// does not match, falls out of the switch and becomes Failed with its text.
ViewError from_path(relay::PathError e) {
  switch (e.kind) {
    case relay::PathError::Kind::denied: return {ViewError::Denied{std::move(e.text)}};
    case relay::PathError::Kind::wrong_peer: return {ViewError::WrongPeer{}};
    case relay::PathError::Kind::unreachable: break;
  }
  return {ViewError::Failed{std::move(e.text)}};
}

// A failed connect leaves nothing of its endpoint behind.
struct CloseUnlessKept {
  std::shared_ptr<quic::Endpoint> endpoint;
  // Closes with code 0 and no reason; connect resets `endpoint` only after the session tasks are
  // spawned, so every failure path before that closes it.
  ~CloseUnlessKept() {
    if (endpoint) endpoint->close(0, "");
  }
};

// The endpoint serves this one connection: it goes when the connection has ended.
asio::awaitable<void> close_after(std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Endpoint> endpoint) {
  (void)co_await conn->closed();
  endpoint->close(0, "");
}

}  // namespace

asio::awaitable<std::expected<ViewLink, ViewError>> connect(asio::any_io_executor ex, identity::Identity identity,
                                                           ViewRequest request) {
  // Port 0 lets the system choose a free port.
  auto mux = mux::Mux::bind(ex, udp::endpoint(asio::ip::address_v4::any(), 0));
  if (!mux) co_return failed(mux.error().display());
  // No server config is given here.
  auto endpoint = transport::make_endpoint(*mux, std::nullopt);
  if (!endpoint) co_return failed(endpoint.error().display());
  auto client = transport::client_config(identity, kAlpn, {request.keep_alive}, {request.idle_timeout});
  if (!client) co_return failed(client.error().display());
  (*endpoint)->set_default_client_config(std::move(*client));
  // From here each early co_return runs the guard's destructor and closes the endpoint.
  CloseUnlessKept guard{*endpoint};

  relay::RaceInputs in;
  in.endpoint = *endpoint;
  in.mux = *mux;
  in.identity = identity;
  in.internet = request.internet;
  in.device = request.device;
  in.addrs = request.addrs;
  in.direct_timeout = request.direct_timeout;
  in.relay_delay = request.relay_delay;
  auto won = co_await relay::race_paths(std::move(in));
  // A lost race ends the connect before any stream is opened; its kind is mapped by from_path.
  if (!won) co_return std::unexpected(from_path(std::move(won.error())));

  ViewLink link;
  link.route = won->path;
  link.conn = won->conn;
  link.relay_link = std::move(won->relay_link);
  link.remote = link.conn->remote_address();
  link.endpoint = *endpoint;
  link.mux = *mux;
  link.ex_ = ex;

  // The first bidirectional stream the viewer opens is the control stream; the raw host in the
  // tests accepts it as such.
  auto stream = co_await link.conn->open_bi();
  if (!stream) co_return failed(stream.error().display());
  const wire::ViewerMsg hello{wire::ViewerMsg::Hello{request.share, request.token, 1, request.app}};
  if (auto wrote = co_await wire::write_frame(stream->send, hello); !wrote) co_return failed(wrote.error().display());
  // Both waits run and the one that finishes first cancels the other; index 0 is the frame read,
  // index 1 the six-second timer.
  auto answer = co_await (wire::read_frame<wire::HostMsg>(stream->recv) || relay::sleep_for(kHelloAnswer));
  if (answer.index() == 1) co_return failed("sin respuesta al saludo");
  auto& got = std::get<0>(answer);
  if (!got) co_return failed(got.error().display());
  // The read succeeded but gave no message.
  if (!*got) co_return failed("respuesta rara");
  if (const auto* d = std::get_if<wire::HostMsg::Denied>(&(*got)->msg)) {
    co_return std::unexpected(ViewError{ViewError::Denied{d->reason}});
  }
  // Any host message other than Denied or Welcome here also counts as an odd answer.
  const auto* welcome = std::get_if<wire::HostMsg::Welcome>(&(*got)->msg);
  if (!welcome) co_return failed("respuesta rara");
  link.name = welcome->name;
  link.kbps = welcome->kbps;

  // The events are bounded by kEventQueue, 8 entries; Readers is shared by read_control and
  // read_packets so the second of them to stop closes the queue.
  link.events_ = std::make_shared<EventQueue>(kEventQueue);
  link.control_ = std::make_shared<ControlQueue>();
  link.offset_ = std::make_shared<std::atomic<std::int64_t>>(kNoOffset);
  auto readers = std::make_shared<Readers>(link.events_);
  // GCC 12 mishandles temporaries with destructors inside co_await expressions: named locals.
  asio::co_spawn(ex, write_control(link.control_, std::move(stream->send)), asio::detached);
  asio::co_spawn(ex, read_control(std::move(stream->recv), link.offset_, readers), asio::detached);
  asio::co_spawn(ex, read_packets(link.conn, readers), asio::detached);
  asio::co_spawn(ex, ping_loop(link.control_), asio::detached);
  // Closes the endpoint once the connection has ended, since the guard no longer will.
  asio::co_spawn(ex, close_after(link.conn, link.endpoint), asio::detached);
  // The endpoint now belongs to the link and close_after; the guard's destructor does nothing.
  guard.endpoint.reset();

  logger()->info("pantalla: conectado ({}) a {}", link.route,
                 link.route == relay::kPathRelay ? std::string("el relevo") : internet::endpoint_text(link.remote));
  co_return std::move(link);
}

}  // namespace screen::view
