// Start and end of a node, its accept loop, its ticker with the rate adaptation, and the
// key-frame request throttle.
#include "call/node/node.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "call/node/tasks.h"
#include "call/node/wait.h"
#include "net/transport/transport.h"
#include "screen/host/addrs.h"

namespace call::node {

NodeEvents& NodeEvents::operator=(NodeEvents&& o) noexcept {
  // Guards against self-move, then closes the queue this object held before taking the other's.
  if (this != &o) {
    if (queue_) queue_->close();
    queue_ = std::move(o.queue_);
  }
  return *this;
}

NodeEvents::~NodeEvents() {
  if (queue_) queue_->close();
}

// Marks the core ended and wakes waiters on `ending`, such as the ticker, before closing the
// endpoint with bye. The relay registration is moved out under relay_mu and released after the
// lock is dropped, at the end of the destructor.
CallNode::~CallNode() {
  core_->ended = true;
  core_->ending.notify();
  core_->endpoint->close(kCloseBye, "bye");
  std::shared_ptr<void> registration;
  {
    std::lock_guard lock(relay_mu);
    registration = std::move(relay);
  }
}

spdlog::logger& node_log() {
  static const auto logger = base::log::get(kLogTarget);
  return *logger;
}

// Keeps at most 8 bytes and appends an ellipsis even when nothing was cut, so "0123456789" gives
// "01234567…" and "ab" gives "ab…".
std::string short_device(std::string_view device) {
  // Device ids are hex; a cut inside a UTF-8 sequence moves back to its start.
  std::size_t n = std::min<std::size_t>(device.size(), 8);
  if (n < device.size()) {
    while (n > 0 && (static_cast<unsigned char>(device[n]) & 0xC0) == 0x80) --n;
  }
  return std::string(device.substr(0, n)) + "…";
}

std::vector<std::string> own_addrs(const std::optional<std::vector<std::string>>& announce,
                                   std::uint16_t port) {
  std::vector<std::string> out;
  if (announce) {
    for (const auto& text : *announce) {
      if (text.size() >= 2 && text.ends_with(":0")) {
        out.push_back(text.substr(0, text.size() - 1) + std::to_string(port));
      } else {
        out.push_back(text);
      }
    }
    return out;
  }
  for (const auto& e : screen::host::local_addrs(port)) {
    out.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
  }
  return out;
}

base::Result<Started> start(asio::any_io_executor ex, const identity::Identity& identity,
                            NodeConfig config, AdmissionCheck check) {
  // Steps run in order: bind, server config, endpoint, client config. When only the client config
  // fails, the endpoint already made is closed before returning.
  auto socket = mux::Mux::bind(ex, config.bind);
  if (!socket) return base::fail(base::Error::wrap(std::string(kErrPort), socket.error()));
  auto server = transport::server_config(identity, kAlpn, {config.keep_alive},
                                         {config.idle_timeout}, {32, 65536, 65536});
  if (!server) return base::fail(base::Error::wrap(std::string(kErrEndpoint), server.error()));
  auto endpoint = transport::make_endpoint(*socket, std::move(*server));
  if (!endpoint) return base::fail(base::Error::wrap(std::string(kErrEndpoint), endpoint.error()));
  auto client = transport::client_config(identity, kAlpn, {config.keep_alive}, {config.idle_timeout});
  if (!client) {
    (*endpoint)->close(kCloseBye, "bye");
    return base::fail(client.error());
  }
  (*endpoint)->set_default_client_config(std::move(*client));
  // The port is read from the bound endpoint, so a bind to port 0 announces the real port.
  const std::uint16_t port = (*endpoint)->local_endpoint().port();

  auto core = std::make_shared<NodeCore>();
  core->runtime = ex;
  core->addrs = own_addrs(config.announce, port);
  core->device = base::hex_encode(identity.public_key);
  core->rate_kbps = config.start_kbps;
  core->config = std::move(config);
  core->identity = identity;
  core->admission = std::move(check);
  core->endpoint = std::move(*endpoint);
  core->socket = std::move(*socket);
  // The accept loop and the ticker each hold the core, which lives until both have ended.
  asio::co_spawn(ex, accept_loop(core), asio::detached);
  asio::co_spawn(ex, ticker(core), asio::detached);
  NodeEvents events(core->events);
  return Started{std::make_shared<CallNode>(std::move(core)), std::move(events)};
}

asio::awaitable<void> accept_loop(std::shared_ptr<NodeCore> core) {
  for (;;) {
    auto incoming = co_await core->endpoint->accept();
    if (!incoming) co_return;
    // After the node ends, incoming connections are refused but still accepted one by one, until
    // accept gives nothing.
    if (core->ended) {
      incoming->refuse();
      continue;
    }
    asio::co_spawn(core->runtime, accept_peer(core, std::move(*incoming)), asio::detached);
  }
}

asio::awaitable<void> ticker(std::shared_ptr<NodeCore> core) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(core->runtime);
  auto next = Clock::now();
  while (!core->ended) {
    adapt_rates(*core);
    if (core->ended) co_return;
    // `next` advances from the first tick by fixed steps, so time spent in adapt_rates does not
    // shift later ticks. The ending signal cuts the wait short.
    next += core->config.timings.tick;
    timer.expires_at(next);
    co_await (timer.async_wait(asio::use_awaitable) || core->ending.wait());
  }
}

namespace {

std::uint32_t scaled(std::uint32_t kbps, double factor) {
  // Clamps to the uint32 range before the cast.
  const double v = std::clamp(static_cast<double>(kbps) * factor, 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(v);
}

}  // namespace

RateStep next_rate(std::uint32_t kbps, std::uint32_t good_ticks, std::uint32_t drops,
                   std::uint64_t rtt_us, std::uint64_t min_rtt_us, std::size_t queued,
                   const NodeConfig& cfg) {
  // An RTT of 0 counts as 1 µs, so the minimum never drops to zero.
  const std::uint64_t sample = rtt_us == 0 ? 1 : rtt_us;
  RateStep out;
  out.min_rtt_us = std::min(min_rtt_us, sample);
  // A tick is good with no drops, an RTT within twice the minimum plus 60 ms, and at most one
  // queued frame. For example, with kbps 1000: the first two good ticks hold 1000, the third gives
  // 1150 (up to max_kbps), and a bad tick gives 700 (down to min_kbps) and resets the count.
  const bool good = drops == 0 && rtt_us <= 2 * out.min_rtt_us + 60000 && queued <= 1;
  if (good) {
    out.good_ticks = good_ticks + 1;
    out.kbps = good_ticks < 2 ? kbps : std::min(cfg.max_kbps, scaled(kbps, 1.15));
  } else {
    out.good_ticks = 0;
    out.kbps = std::max(cfg.min_kbps, scaled(kbps, 0.7));
  }
  return out;
}

std::optional<std::uint32_t> announce(std::uint32_t lowest, std::uint32_t current) {
  // Announces only a change above 8%: with current at 1000, a lowest of 900 (10%) is returned and
  // 950 (5%) is not. A current of 0 is divided as 1.
  const double change = std::abs(static_cast<double>(lowest) - static_cast<double>(current)) /
                        static_cast<double>(std::max<std::uint32_t>(current, 1));
  if (change > 0.08) return lowest;
  return std::nullopt;
}

void adapt_rates(NodeCore& core) {
  // Works on a copy of the list, so peers_mu is not held while stats are read.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(core.peers_mu);
    peers = core.peers;
  }
  if (peers.empty()) return;
  std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
  for (const auto& p : peers) {
    // Reading the drop count also resets it to zero for the next tick.
    const std::uint32_t drops = p->dropped.exchange(0);
    const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(p->conn->stats().rtt);
    const std::uint64_t rtt_us = rtt.count() < 0 ? 0 : static_cast<std::uint64_t>(rtt.count());
    const std::uint64_t sample = rtt_us == 0 ? 1 : rtt_us;
    std::uint64_t min = p->min_rtt_us.load();
    // Lowers min_rtt_us only if the sample is smaller, retrying when another thread changed it in
    // between.
    while (sample < min && !p->min_rtt_us.compare_exchange_weak(min, sample)) {
    }
    // Only the camera queue counts towards the queue length.
    const auto& queue = p->video_queues[0];
    const RateStep step = next_rate(p->kbps.load(), p->good_ticks.load(), drops, rtt_us,
                                    p->min_rtt_us.load(), queue->queued(), core.config);
    p->good_ticks = step.good_ticks;
    p->kbps = step.kbps;
    lowest = std::min(lowest, step.kbps);
  }
  // The node's rate follows the slowest peer, and a change is published only when announce lets it
  // through.
  if (auto rate = announce(lowest, core.rate_kbps.load())) {
    core.rate_kbps = *rate;
    core.publish(Bitrate{*rate});
  }
}

void want_key(NodeCore& core, std::uint8_t track) { want_key(core, track, Clock::now()); }

void want_key(NodeCore& core, std::uint8_t track, Clock::time_point now) {
  {
    std::lock_guard lock(core.key_requests_mu);
    // Track 0 has its own slot and every other track shares slot 1. A request is dropped if the
    // last one in the same slot is less than key_spacing old, or if the clock reads earlier than
    // that request. With a 1 s spacing, requests at t and t+0.4 s publish once.
    auto& slot = core.key_requests[track == 0 ? 0 : 1];
    if (slot && (now < *slot || now - *slot < core.config.timings.key_spacing)) return;
    slot = now;
  }
  core.publish(KeyNeeded{track});
}

}  // namespace call::node
