/*
 * Builds a call node's configuration from the internet settings, plus test-only overrides, and
 * starts the node with the device identity. The started node is registered for relaying to the
 * channel's peer devices and stored in the shared node slot. The media helper is then told to
 * send, given a layout for zero peers and the user's current mic and camera state. Two detached
 * tasks follow: one pumps node events into on_node_event while the call's generation stays
 * unchanged, and one ticks the node and emits the call view every refresh period. Random hex texts
 * come from libsodium one byte at a time.
 */
#include "app/call/node.h"

#include <sodium.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/call/control.h"
#include "app/call/helper.h"
#include "app/call/node_events.h"
#include "app/call/state.h"
#include "app/call/timings.h"
#include "app/commands/env.h"
#include "app/lib/modes.h"
#include "app/lib/runtime.h"
#include "base/crypto/sodium.h"
#include "base/json/reader.h"
#include "call/node/ops.h"
#include "core/client/client.h"
#include "core/client/messaging/channels.h"
#include "net/identity/identity.h"
#include "screen/settings/internet_config.h"

namespace call {
namespace {

namespace asio = boost::asio;

}  // namespace

node::NodeConfig node_config(std::string call_id, base::Bytes token) {
  node::NodeConfig cfg = node::default_config(std::move(call_id), std::move(token));
  cfg.app = std::string(lib::kVersion);
  const screen::InternetConfig internet = screen::internet_config();
  cfg.relays = internet.relays;
  cfg.stun = internet.stun;
  cfg.force_relay = internet.force_relay;
  // The environment overrides below apply only in a test instance.
  if (!is_test_instance()) return cfg;
  if (auto announce = commands::text_var("VOKRA_CALL_ANNOUNCE")) cfg.announce = commands::split_at_commas(*announce);
  if (auto bind = commands::text_var("VOKRA_CALL_BIND")) {
    const auto parsed = screen::parse_addrs({*bind});
    // The bind address is kept only when exactly one address parses; otherwise the default stays.
    if (parsed.size() == 1) cfg.bind = parsed.front();
  }
  return cfg;
}

std::expected<std::shared_ptr<node::CallNode>, std::string> start_node(const shell::AppHandle& app,
                                                                      std::shared_ptr<client::Client> client,
                                                                      const std::string& channel,
                                                                      const std::string& call_id,
                                                                      const base::Bytes& token) {
  node::NodeConfig cfg = node_config(call_id, token);
  PeerCheck check = peer_check(client, channel);
  auto identity = ::identity::identity_from_pkcs8(client->pkcs8().span());
  // Identity and start failures return before any global state or helper command is touched.
  if (!identity) return std::unexpected(identity.error().display());
  asio::any_io_executor ex = lib::runtime().get_executor();
  auto started = node::start(ex, *identity, std::move(cfg), std::move(check));
  if (!started) return std::unexpected(started.error().display());
  std::shared_ptr<node::CallNode> handle = started->node;
  // The callback captures the client and channel by value; a failed device lookup yields an empty
  // list.
  node::register_relay(*handle, [client, channel] {
    auto devices = client::channel_peer_devices(*client, channel);
    return devices ? std::move(*devices) : std::vector<std::string>();
  });
  Globals& g = globals();
  {
    std::lock_guard lock(g.node_mu);
    // The node slot is guarded by node_mu, separate from state_mu.
    g.node = handle;
  }
  if (auto helper = media_helper()) helper->send_media->store(true);
  json::Value send = json::Value::object();
  send.set("cmd", "send");
  send.set("on", true);
  // Order sent: sending on, a video layout for zero peers, then mic and camera.
  send_command(send);
  send_command(video_command(0));
  bool mic = false, cam = false;
  {
    std::lock_guard lock(g.state_mu);
    // Copied under the lock so the commands go out without holding it.
    mic = g.state.me.mic;
    cam = g.state.me.cam;
  }
  for (auto [name, on] : {std::pair{"mic", mic}, std::pair{"cam", cam}}) {
    json::Value cmd = json::Value::object();
    cmd.set("cmd", name);
    cmd.set("on", on);
    send_command(cmd);
  }
  // The generation is read now, so events arriving after a later call change stop the pump.
  asio::co_spawn(ex, node_events(app, std::move(started->events), client, g.generation.load()), asio::detached);
  asio::co_spawn(ex, refresh(app, handle), asio::detached);
  return handle;
}

asio::awaitable<void> node_events(shell::AppHandle app, node::NodeEvents events,
                                  std::shared_ptr<client::Client> client, std::uint32_t generation) {
  for (;;) {
    auto receiving = events.receive();
    // An empty optional means the node closed its event queue.
    std::optional<node::NodeEvent> ev = co_await std::move(receiving);
    if (!ev) co_return;
    // The check follows receive, so the event that reveals a new generation is dropped unhandled.
    if (globals().generation.load() != generation) co_return;
    auto handling = on_node_event(app, client, std::move(*ev));
    co_await std::move(handling);
  }
}

asio::awaitable<void> refresh(shell::AppHandle app, std::shared_ptr<node::CallNode> node) {
  // Held weakly while asleep: a node that ended must not keep its port for another period.
  std::weak_ptr<node::CallNode> weak = node;
  // Only the weak reference is kept; the timer below never holds the node alive.
  node.reset();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto running = [&weak]() -> std::shared_ptr<node::CallNode> {
    auto n = weak.lock();
    // A node whose core flagged ended counts as gone even while handles remain.
    return n && !n->core()->ended.load() ? n : nullptr;
  };
  for (;;) {
    if (!running()) co_return;
    timer.expires_after(timings().refresh);
    boost::system::error_code ec;
    // A wait error such as cancellation is ignored; the loop re-checks the node instead.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto n = running();
    if (!n) co_return;
    node::tick(*n);
    // The strong handle is released before emit so that it is not held during the view update.
    n.reset();
    emit(app);
  }
}

std::string random_hex_byte() {
  crypto::ensure_sodium();
  std::uint8_t b = 0;
  // libsodium's randombytes_buf; ensure_sodium runs first so the library is initialised.
  randombytes_buf(&b, 1);
  return base::hex_encode(std::span<const std::uint8_t>(&b, 1));
}

std::string random_hex(std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  // Each byte adds two hex digits: n = 8 gives 16 characters.
  for (std::size_t i = 0; i < n; ++i) out += random_hex_byte();
  return out;
}

}  // namespace call
