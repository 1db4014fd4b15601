// Dialling a peer: the checks that make a dial needless, the path race, the greeting and its
// answer, the hand-over to the peer session and the dials of the roster.
#include "call/node/dial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "call/node/tasks.h"
#include "call/node/wait.h"
#include "call/wire/frame.h"
#include "screen/settings/internet_config.h"

namespace call::node {

namespace {

using namespace asio::experimental::awaitable_operators;

// The device stays in `dialling` exactly as long as its dial runs, including a dial whose
// task is given up half way: otherwise every later dial to it would "succeed" unconnected.
class DiallingGuard {
 public:
  // Inserts nothing: dial() has already claimed the device in `dialling`, and the guard only
  // releases it.
  DiallingGuard(NodeCore& core, std::string device) : core_(core), device_(std::move(device)) {}
  // This also runs when the coroutine frame is destroyed by a cancelled await, which is what
  // empties `dialling` for a given-up dial.
  ~DiallingGuard() {
    std::lock_guard lock(core_.dialling_mu);
    core_.dialling.erase(device_);
  }
  DiallingGuard(const DiallingGuard&) = delete;
  DiallingGuard& operator=(const DiallingGuard&) = delete;

 private:
  NodeCore& core_;
  std::string device_;
};

// Builds the greeting from the config, the node's current addresses and its state. The token is
// sent as standard base64 of the raw token bytes, and the state is copied under state_mu so that a
// concurrent update is never read half-written.
wire::Msg hello_of(NodeCore& core) {
  wire::Hello h;
  h.call = core.config.call_id;
  h.token = base::base64_encode(core.config.token, base::Base64::standard);
  h.proto = wire::kProto;
  h.app = core.config.app;
  h.addrs = core.addrs;
  {
    std::lock_guard lock(core.state_mu);
    h.state = core.state;
  }
  return h;
}

// Erases the type of the relay link so it can be handed on as shared_ptr<void>; whoever holds the
// pointer keeps the signal alive. A direct path yields null.
std::shared_ptr<void> keep_link(std::optional<relay_signal::Signal> link) {
  if (!link) return nullptr;
  return std::make_shared<relay_signal::Signal>(std::move(*link));
}

// Order of steps: race the paths, open the control stream, write the hello, wait for one answer,
// run the joiner's own admission check, hand the connection to the peer session, then start the
// roster dials.
asio::awaitable<DialResult> connect_and_greet(std::shared_ptr<NodeCore> core, const std::string& device,
                                              const std::vector<udp::endpoint>& addrs) {
  auto won = co_await connect_paths(core, device, addrs);
  // A path-race failure, such as wrong_peer or having no addresses, is passed on unchanged.
  if (!won) co_return std::unexpected(std::move(won.error()));
  auto conn = won->conn;

  auto control = co_await conn->open_bi();
  if (!control) co_return std::unexpected(DialError::unreachable(control.error().display()));
  const wire::Msg hello = hello_of(*core);
  if (auto wrote = co_await wire::write_msg(control->send, hello); !wrote) {
    co_return std::unexpected(DialError::unreachable(wrote.error().display()));
  }
  // The timer starts once the hello is out; an answer that arrived before it fired wins.
  auto answer = co_await (wire::read_msg(control->recv) || sleep_for(core->config.timings.answer));
  if (answer.index() == 1) co_return std::unexpected(DialError::unreachable(std::string(kErrNoAnswer)));
  auto& got = std::get<0>(answer);
  if (!got) co_return std::unexpected(DialError::unreachable(got.error().display()));
  // A read that succeeds but yields no message is treated as an odd answer, not as an unreachable
  // peer.
  if (!*got) co_return std::unexpected(DialError::unreachable(std::string(kErrOddAnswer)));
  if (auto* denied = std::get_if<wire::Denied>(&**got)) {
    co_return std::unexpected(DialError::denied(std::move(denied->reason)));
  }
  auto* welcome = std::get_if<wire::Welcome>(&**got);
  // Any op other than denied or welcome, such as ping, hello or an unknown op, counts as an odd
  // answer.
  if (!welcome) co_return std::unexpected(DialError::unreachable(std::string(kErrOddAnswer)));

  conn->raise_limits(0, 256, 0);
  // The joiner checks the door only after its welcome. A refusal closes the connection with
  // kCloseRefused (code 2 in the tests) and the check's message, and is reported as denied.
  auto name = core->admission(device);
  if (!name) {
    const std::string reason = name.error().display();
    conn->close(kCloseRefused, reason);
    co_return std::unexpected(DialError::denied(reason));
  }
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(addr_text(a));
  std::vector<wire::Member> roster = std::move(welcome->roster);
  peer_session(core, std::move(conn), device, std::move(*name), true, std::move(won->path),
               std::move(control->send), std::move(control->recv), std::move(texts), welcome->state,
               keep_link(std::move(won->relay_link)));

  // The mesh has room for max_peers others; a longer roster is a door's fault or malice.
  const std::size_t dials = std::min<std::uint64_t>(roster.size(), core->config.max_peers);
  // The roster dials are detached, so this dial succeeds without waiting for them. They run with
  // is_door false, so their failures are logged with " [de la lista]".
  for (std::size_t i = 0; i < dials; ++i) {
    asio::co_spawn(core->runtime,
                   [](std::shared_ptr<NodeCore> core, wire::Member m) -> asio::awaitable<void> {
                     // Text addresses become endpoints; an empty list leaves the dial with no
                     // address.
                     auto addrs = screen::parse_addrs(m.addrs);
                     (void)co_await dial(std::move(core), std::move(m.device), std::move(addrs), false);
                   }(core, std::move(roster[i])),
                   asio::detached);
  }
  co_return DialResult();
}

}  // namespace

// A linear scan under peers_mu; the answer can change as soon as the lock is released.
bool is_listed(NodeCore& core, const std::string& device) {
  std::lock_guard lock(core.peers_mu);
  for (const auto& p : core.peers) {
    if (p->device == device) return true;
  }
  return false;
}

asio::awaitable<DialResult> dial(std::shared_ptr<NodeCore> core, std::string device,
                                 std::vector<udp::endpoint> addrs, bool is_door) {
  // These three early returns report success without opening anything.
  if (device == core->device) co_return DialResult();
  if (is_listed(*core, device)) co_return DialResult();
  {
    std::lock_guard lock(core->dialling_mu);
    // Inserting under the lock both checks for and claims the device, so two concurrent dials of
    // one device open at most one connection.
    if (!core->dialling.insert(device).second) co_return DialResult();
  }
  // For example, 100 addresses are cut to the first 16.
  if (addrs.size() > kMaxDialAddrs) addrs.resize(kMaxDialAddrs);
  DialResult result;
  {
    // The guard is scoped so the device leaves `dialling` before the failure is logged and the
    // result is returned.
    DiallingGuard guard(*core, device);
    result = co_await connect_and_greet(core, device, addrs);
  }
  // This is the only place a dial failure is logged, so each failure appears once.
  if (!result) {
    node_log().info("llamada: no se llega a {} ({}){}", short_device(device), result.error().display(),
                    is_door ? "" : " [de la lista]");
  }
  co_return result;
}

// A join is a door dial: is_door true, so its failure line has no roster suffix.
asio::awaitable<DialResult> join(const CallNode& node, std::string door, std::vector<udp::endpoint> addrs) {
  co_return co_await dial(node.core(), std::move(door), std::move(addrs), true);
}

}  // namespace call::node
