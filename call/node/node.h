// The call node: one QUIC endpoint per running call through which the participants reach each
// other, a full mesh of at most four devices.
//
// start() binds the socket, builds the endpoint and starts the accept loop and the once-a-second
// ticker on the executor given, which is also where every task of the node runs (reachable from
// any thread). The handle CallNode lives with the caller; the shared NodeCore lives until the
// last task of the node ends. What happens is told through NodeEvents, in order.
//
// Locks: every std::mutex here is held briefly and never across a wait; where two nest, the
// peer table's comes first. A peer's control stream is written under its AsyncMutex, one whole
// frame at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/encoding.h"
#include "base/media_header.h"
#include "base/result.h"
#include "base/sync/async_mutex.h"
#include "base/sync/channel.h"
#include "base/sync/notify.h"
#include "base/sync/queue.h"
#include "call/node/config.h"
#include "call/wire/msg.h"
#include "net/identity/identity.h"
#include "net/mux/mux.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"

namespace call::node {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kAlpn = "vokra-call/1";
inline constexpr const char* kLogTarget = "vokra_call::node";

inline constexpr std::string_view kErrPort = "puerto de la llamada";
inline constexpr std::string_view kErrEndpoint = "punto QUIC de la llamada";

// Application close codes of call connections.
inline constexpr std::uint64_t kCloseBye = 0;     // "bye"
inline constexpr std::uint64_t kCloseDenied = 1;  // "denied"
inline constexpr std::uint64_t kCloseRefused = 2;  // the admission check's text
inline constexpr std::uint64_t kCloseDup = 4;     // "dup"

// Call control shows a peer's screen at id | 32768, so ids stay below it.
inline constexpr std::uint16_t kMaxPeerId = 32767;

// Per-peer queue capacity of each video track (0 camera, 1 screen).
inline constexpr std::array<std::size_t, 2> kVideoQueueSize = {3, 2};

struct VideoFrame {
  base::MediaHeader header;
  std::uint8_t track = 0;
  base::Bytes payload;
};
using VideoQueue = base::sync::Channel<std::shared_ptr<const VideoFrame>>;

// The events, in the order of their tags.
struct Joined {
  std::uint16_t id = 0;
  std::string device, name, path;
  bool operator==(const Joined&) const = default;
};
struct Left {
  std::uint16_t id = 0;
  std::string device, name, reason;
  bool operator==(const Left&) const = default;
};
struct Audio {
  std::uint16_t id = 0;
  base::Bytes data;  // audio header and Opus payload
  bool operator==(const Audio&) const = default;
};
struct Video {
  std::uint8_t track = 0;
  std::uint16_t id = 0;
  base::MediaHeader header;
  base::Bytes data;
  bool operator==(const Video&) const = default;
};
struct State {
  std::uint16_t id = 0;
  wire::PeerState state;
  bool operator==(const State&) const = default;
};
struct KeyNeeded {
  std::uint8_t track = 0;
  bool operator==(const KeyNeeded&) const = default;
};
struct Bitrate {
  std::uint32_t kbps = 0;
  bool operator==(const Bitrate&) const = default;
};
struct Rejected {
  std::string device, reason;
  bool operator==(const Rejected&) const = default;
};
using NodeEvent = std::variant<Joined, Left, Audio, Video, State, KeyNeeded, Bitrate, Rejected>;
using EventQueue = base::sync::Queue<NodeEvent>;

// The receiving end of a node's events; letting it go closes the queue, so later events are
// dropped.
class NodeEvents {
 public:
  explicit NodeEvents(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  NodeEvents(NodeEvents&& o) noexcept = default;
  NodeEvents& operator=(NodeEvents&& o) noexcept;
  ~NodeEvents();

  // The next event; nothing once the queue is closed and empty.
  asio::awaitable<std::optional<NodeEvent>> receive() { return queue_->receive(); }
  std::optional<NodeEvent> try_receive() { return queue_->try_receive(); }

 private:
  std::shared_ptr<EventQueue> queue_;
};

// Whether `device` may join: the owner's display name, or the refusal (its display() is the
// reason). Called with no lock held; must not wait on the network.
using AdmissionCheck = std::function<base::Result<std::string>(const std::string& device)>;

// One entry of the peer table, shared by the table, the peer's tasks and snapshots.
struct Peer {
  std::string device;
  std::string name;
  std::string path;  // "direct", "relay" or "p2p"
  std::shared_ptr<quic::Connection> conn;
  std::array<std::shared_ptr<VideoQueue>, 2> video_queues;
  struct Control {
    base::sync::AsyncMutex lock;
    quic::SendStream send;
  } control;
  std::mutex addrs_mu;
  std::vector<std::string> addrs;
  std::mutex state_mu;
  wire::PeerState state;
  std::atomic<std::uint64_t> min_rtt_us{UINT64_MAX};
  std::mutex relay_link_mu;
  std::shared_ptr<void> relay_link;  // keeps a relayed path working; none for direct ones
  std::atomic<std::uint32_t> kbps{0};
  std::atomic<std::uint32_t> good_ticks{0};
  std::atomic<std::uint32_t> dropped{0};
  std::uint16_t id = 0;
  std::array<std::atomic<bool>, 2> need_key{true, true};
  bool outgoing = false;
  std::atomic<bool> closed{false};
};

// What the handle and every task of a node share.
struct NodeCore {
  asio::any_io_executor runtime;
  NodeConfig config;
  identity::Identity identity;
  std::string device;  // own device id, 64 lower-case hex digits
  std::vector<std::string> addrs;
  AdmissionCheck admission;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<mux::Mux> socket;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();

  std::mutex peers_mu;
  std::vector<std::shared_ptr<Peer>> peers;  // in order of arrival
  std::mutex ids_mu;
  std::map<std::string, std::uint16_t> ids;  // never shrinks
  std::mutex state_mu;
  wire::PeerState state;  // this participant's own
  std::mutex key_requests_mu;
  std::array<std::optional<Clock::time_point>, 2> key_requests;
  std::mutex dialling_mu;
  std::set<std::string> dialling;

  std::atomic<std::uint32_t> rate_kbps{600};
  std::atomic<std::uint16_t> next_id{1};
  std::atomic<bool> ended{false};
  base::sync::Notify ending;  // wakes the ticker once `ended` is set

  // Dropped without notice once the receiving end is gone.
  void publish(NodeEvent e) { events->try_send(std::move(e)); }
};

// The handle of a running node. Releasing the last one ends the node: `ended` is set, the
// endpoint closes every connection with 0 "bye", and the relay registration goes.
class CallNode {
 public:
  explicit CallNode(std::shared_ptr<NodeCore> core) : core_(std::move(core)) {}
  ~CallNode();
  CallNode(const CallNode&) = delete;
  CallNode& operator=(const CallNode&) = delete;

  const std::shared_ptr<NodeCore>& core() const { return core_; }
  // The addresses this node announces.
  const std::vector<std::string>& addrs() const { return core_->addrs; }

  std::mutex relay_mu;
  std::shared_ptr<void> relay;  // the relay registration, once there is one

 private:
  std::shared_ptr<NodeCore> core_;
};

struct Started {
  std::shared_ptr<CallNode> node;
  NodeEvents events;
};

// Binds at `config.bind` ("puerto de la llamada", cause: the socket error), builds the endpoint
// ("punto QUIC de la llamada") and starts the accept loop and the ticker on `ex`.
base::Result<Started> start(asio::any_io_executor ex, const identity::Identity& identity,
                            NodeConfig config, AdmissionCheck check);

// The own addresses: `announce` with a final ":0" made ":PORT", else the machine's interface
// addresses with `port`.
std::vector<std::string> own_addrs(const std::optional<std::vector<std::string>>& announce,
                                   std::uint16_t port);

// The key-frame request throttle: at most one KeyNeeded per track slot (0, everything else)
// per key spacing; requests in between are dropped.
void want_key(NodeCore& core, std::uint8_t track);
void want_key(NodeCore& core, std::uint8_t track, Clock::time_point now);

// One rate-adaptation pass of one peer.
struct RateStep {
  std::uint32_t kbps = 0;
  std::uint32_t good_ticks = 0;
  std::uint64_t min_rtt_us = 0;
};
RateStep next_rate(std::uint32_t kbps, std::uint32_t good_ticks, std::uint32_t drops,
                   std::uint64_t rtt_us, std::uint64_t min_rtt_us, std::size_t queued,
                   const NodeConfig& cfg);
// The rate to announce after a pass whose lowest peer rate is `lowest`, when it moved by more
// than 8 % from `current`.
std::optional<std::uint32_t> announce(std::uint32_t lowest, std::uint32_t current);

// "XXXXXXXX…": a device id as log lines show it.
std::string short_device(std::string_view device);

}  // namespace call::node
