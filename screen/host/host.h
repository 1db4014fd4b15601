// The screen host of one share: a QUIC endpoint of its own ("vokra-screen/1") on a Mux, an
// accept loop that gives every incoming connection its viewer session (admission.cc), and a
// tick that adapts the bitrate once a second (fanout.h). The share start owns the Host, feeds
// it frames, reads its events, polls its viewers and relay status, re-checks permissions, and
// ends it with end_share().
//
// The HostRecord is what the host's tasks share: the accept loop, the tick, every viewer
// session and the fan-out each hold it, and it goes with the last of them. Locks are plain
// mutexes held for short sections only, never across a wait: the viewer list before an entry's
// latency lock before its frame-rate lock. Each admitted viewer's control writer sits behind an
// AsyncMutex shared by the pong and the end of the share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/json/record.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync/async_mutex.h"
#include "base/sync/channel.h"
#include "base/sync/queue.h"
#include "net/identity/identity.h"
#include "net/mux/mux.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"
#include "screen/host/config.h"
#include "screen/relay/registration.h"
#include "screen/wire/packet.h"

namespace screen::host {

using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;

inline constexpr std::string_view kAlpn = "vokra-screen/1";
inline constexpr std::size_t kFrameQueue = 3;

inline constexpr std::string_view kErrBind = "puerto de la pantalla";
inline constexpr std::string_view kErrEndpoint = "punto QUIC de la pantalla";

// Application close codes of the host's connections.
inline constexpr std::uint64_t kCloseBye = 0;       // "bye" / "ended"
inline constexpr std::uint64_t kCloseDenied = 1;    // "denied"
inline constexpr std::uint64_t kCloseWithdrawn = 2; // the permission check's reason
inline constexpr std::uint64_t kCloseStalled = 3;   // "too_slow"

std::shared_ptr<spdlog::logger> logger();  // "vokra_share::host"

// Given a viewer's device key (64 lower-case hex digits): the person's name, or an error whose
// display() is the refusal reason. Called from any thread, with no lock of the host held.
using PermissionCheck = std::function<base::Result<std::string>(const std::string& device)>;

struct HostEvent {
  struct Joined {
    std::uint64_t id = 0;
    std::string device, person;
    bool operator==(const Joined&) const = default;
  };
  struct Left {
    std::uint64_t id = 0;
    std::string device, person;
    bool operator==(const Left&) const = default;
  };
  struct Denied {
    std::string device, reason;
    bool operator==(const Denied&) const = default;
  };
  struct KeyFrameNeeded {
    bool operator==(const KeyFrameNeeded&) const = default;
  };
  struct Bitrate {
    std::uint32_t kbps = 0;
    bool operator==(const Bitrate&) const = default;
  };
  std::variant<Joined, Left, Denied, KeyFrameNeeded, Bitrate> event;
  bool operator==(const HostEvent&) const = default;
};

// The receiving side of the host's events. Dropping it closes the queue: later events are lost.
class HostEvents {
 public:
  explicit HostEvents(std::shared_ptr<base::sync::Queue<HostEvent>> q) : q_(std::move(q)) {}
  HostEvents(HostEvents&&) noexcept = default;
  HostEvents& operator=(HostEvents&& o) noexcept;
  HostEvents(const HostEvents&) = delete;
  HostEvents& operator=(const HostEvents&) = delete;
  ~HostEvents();

  std::optional<HostEvent> try_receive() { return q_->try_receive(); }
  // Nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<HostEvent>> receive() { return q_->receive(); }

 private:
  std::shared_ptr<base::sync::Queue<HostEvent>> q_;
};

using FrameRef = std::shared_ptr<const wire::EncodedFrame>;
using FrameQueue = base::sync::Channel<FrameRef>;

// One admitted viewer.
struct ViewerEntry {
  ViewerEntry(std::uint64_t id, std::string device, std::string person,
              std::shared_ptr<quic::Connection> connection, quic::SendStream control,
              std::uint32_t kbps);

  const std::uint64_t id;
  const std::string device;  // 64 lower-case hex digits
  const std::string person;
  const Clock::time_point joined_at;
  const std::shared_ptr<quic::Connection> connection;
  const std::shared_ptr<FrameQueue> frames;  // capacity 3; the fan-out sends, the sender takes
  base::sync::AsyncMutex writer_lock;
  quic::SendStream control_writer;  // under writer_lock
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> min_rtt_us{std::numeric_limits<std::uint64_t>::max()};
  std::mutex latency_mu;
  std::optional<double> latency_ms;  // under latency_mu
  std::mutex fps_mu;
  double fps = 0.0;  // under fps_mu
  std::atomic<std::uint32_t> drops_since_tick{0};
  std::atomic<std::uint32_t> kbps;
  std::atomic<std::uint32_t> good_ticks{0};
  std::atomic<bool> needs_key{true};
};

struct HostRecord {
  HostRecord(HostConfig config, PermissionCheck check,
             std::shared_ptr<base::sync::Queue<HostEvent>> events);

  const HostConfig config;
  const Clock::time_point started;
  const PermissionCheck check;
  const std::shared_ptr<base::sync::Queue<HostEvent>> events;

  std::mutex viewers_mu;
  std::vector<std::shared_ptr<ViewerEntry>> viewers;  // admission order; under viewers_mu
  // Places held by sessions past the limit check and not yet listed, so that viewers passing
  // their checks at once never overshoot the limit; under viewers_mu.
  std::uint64_t reserved = 0;

  std::atomic<std::uint64_t> next_id{1};
  std::mutex key_mu;
  std::optional<Clock::time_point> last_key_request;  // under key_mu
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> joins{0};
  std::atomic<std::uint64_t> peak{0};
  std::mutex devices_mu;
  std::set<std::string> devices;  // every device admitted; under devices_mu
  std::atomic<std::uint32_t> current_kbps;
  std::atomic<bool> ended{false};

  // Never waits; dropped once the receiver is gone.
  void put(HostEvent e) const { events->try_send(std::move(e)); }
  std::vector<std::shared_ptr<ViewerEntry>> viewer_copy();
};

class Host {
 public:
  Host(identity::Identity identity, std::shared_ptr<quic::Endpoint> endpoint,
       std::shared_ptr<HostRecord> record, std::shared_ptr<mux::Mux> mux);
  // Sets the ended flag and closes the endpoint 0 "ended" (every connection with it); the
  // relay registration stops.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const identity::Identity identity;
  const std::shared_ptr<quic::Endpoint> endpoint;
  const std::shared_ptr<HostRecord> record;
  const std::shared_ptr<mux::Mux> mux;
  std::mutex relay_mu;
  std::optional<relay::RelayRegistration> relay;  // under relay_mu
};

struct Started {
  std::shared_ptr<Host> host;
  HostEvents events;
};

// Binds the configuration's address ("puerto de la pantalla", cause the socket's error), makes
// the endpoint ("punto QUIC de la pantalla", cause its error) with its default client
// configuration (that error unchanged), and starts the accept loop and the tick on `ex`.
base::Result<Started> start(boost::asio::any_io_executor ex, const identity::Identity& identity,
                            HostConfig config, PermissionCheck check);

// The endpoint's local port; 0 when it cannot be read.
std::uint16_t port(const Host& host);

// Registers at the relays of `settings` (none, or an ended share: nothing), replacing an
// earlier registration. Call it on the host's executor.
void register_relay(Host& host, const InternetConfig& settings, relay::AllowedDevices allowed);
std::vector<relay::RelayStatus> relay_status(Host& host);

// One row of viewers(), written with its keys in this order.
struct ViewerInfo {
  std::uint64_t id = 0;
  std::string device;
  std::string name;
  std::uint32_t kbps = 0;
  double rtt_ms = 0;
  std::optional<double> lat_ms;
  double fps = 0;
  std::uint64_t dropped = 0;
  std::string remote;  // "relay", "a.b.c.d:port" or "[v6]:port"
  bool operator==(const ViewerInfo&) const = default;
  static constexpr std::string_view kJsonName = "ViewerInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &ViewerInfo::id),
                      json::required("device", &ViewerInfo::device),
                      json::required("name", &ViewerInfo::name),
                      json::required("kbps", &ViewerInfo::kbps),
                      json::required("rtt_ms", &ViewerInfo::rtt_ms),
                      json::optional("lat_ms", &ViewerInfo::lat_ms),
                      json::required("fps", &ViewerInfo::fps),
                      json::required("dropped", &ViewerInfo::dropped),
                      json::required("remote", &ViewerInfo::remote)};
  }
};

std::vector<ViewerInfo> viewers(Host& host);

// Asks the permission check again for every listed viewer; one it now refuses is logged
// "espectador N fuera: R" and closed with code 2 and R. Its session departs on its own.
void recheck_viewers(Host& host);

// Tells every viewer the share ended, closes them, the endpoint and the relay registration,
// and logs the summary. Takes at most 300 ms a viewer plus 150 ms.
boost::asio::awaitable<void> end_share(Host& host);

// A timer's wait on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_for(Duration d);

// "relay" for a relay channel's address, else the address as text.
std::string remote_text(const udp::endpoint& e);

// The session of one incoming connection: admission, control loop, departure. An error only
// for failures before admission.
boost::asio::awaitable<base::Result<void>> serve_viewer(quic::Incoming incoming,
                                                        std::shared_ptr<HostRecord> record);

}  // namespace screen::host
