// client::Client: the core object of one joined space, shared by the spaces registry, the
// anchor session's tasks and the application's command workers.
//
// It owns the space folder, the device's secrets for the space, the store connection, the
// cached directory and avatar set, the slots the anchor session fills, and the broadcast of
// UiEvent notifications. Every mutable field has a lock of its own. Where two are held at
// once the store lock comes first and the directory lock second; nothing else nests (checked
// without NDEBUG). The store lock is held for one statement or one transaction, never across
// a wait on the network: operations here block, and the session runs them on a thread pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync/broadcast.h"
#include "base/sync/lock_rank.h"
#include "base/sync/notify.h"
#include "base/sync/queue.h"
#include "core/client/ui_event.h"
#include "core/keys/device_keys.h"
#include "core/model/avatars.h"
#include "core/model/directory.h"
#include "core/model/nearby.h"
#include "core/model/space_info.h"
#include "core/store/db.h"

namespace wire {
struct ClientMsg;
}

namespace client {

struct OpenParams {
  std::filesystem::path folder;  // the data folder joined with the space's relative folder
  std::string device_name;
  std::string os_name;
  std::string app_label;
};

inline constexpr std::size_t kEventsCapacity = 4096;
inline constexpr std::string_view kBlobOutTable =
    "CREATE TABLE IF NOT EXISTS blob_out(id TEXT PRIMARY KEY, channel TEXT NOT NULL, "
    "done INTEGER NOT NULL DEFAULT 0);";
inline constexpr std::string_view kCloseReasonLeft = "left";
// The state byte of a space that was left (Offline).
inline constexpr std::uint8_t kStateLeft = 3;

enum class AnchorRoute : std::uint8_t { lan, tailscale, public_ };
std::string_view route_text(AnchorRoute r);
// lan 0, tailscale 1, public 2, none 255.
std::uint8_t route_byte(std::optional<AnchorRoute> r);

// The QUIC connection and endpoint of a live session, as the session implements them.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

// The session's outgoing messages: unbounded; closed when the session ends.
using SessionQueue = base::sync::Queue<wire::ClientMsg>;
using SessionSender = std::shared_ptr<SessionQueue>;

struct LiveSession {
  std::shared_ptr<Connection> connection;
  SessionSender sender;
};

// A command waiting for the anchor's answer; the session reader completes it once.
using ReplySender = std::function<void(base::Result<std::string>)>;

// Anchors heard on the local network, by service name, with when each was last recorded.
struct NearbyRecord {
  model::NearbySpace entry;
  std::chrono::steady_clock::time_point at;
};
using NearbyTable = std::map<std::string, NearbyRecord>;

class Client;
// The two background tasks of a space, set once per process by the session's module.
using TaskStarter = std::function<void(std::shared_ptr<Client>)>;

class Client {
 public:
  Client(OpenParams params, crypto::DeviceKeys keys, store::Db db,
         std::optional<model::Directory> directory, std::optional<model::AvatarSet> avatars,
         ConnectionState state);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::filesystem::path& folder() const { return params_.folder; }
  const OpenParams& params() const { return params_; }
  // This device's keys in the space: network identity, signing key and box key pair.
  const crypto::DeviceKeys& keys() const { return keys_; }
  // The identity's PKCS#8 document.
  const crypto::Secret& pkcs8() const { return *keys_.network.pkcs8; }
  // The own device key: 64 lower-case hex digits.
  const std::string& device_key() const { return device_key_; }

  // The store, to be used only while holding store_mutex().
  base::sync::RankedMutex& store_mutex() { return store_mutex_; }
  store::Db& db() { return db_; }

  bool left() const { return left_.load(); }
  std::uint8_t state() const { return static_cast<std::uint8_t>(connection_state(*this)); }

  // Fields with their own locks (see the header comment for the order).
  base::sync::Guarded<std::shared_ptr<const model::Directory>> directory{base::sync::Rank::directory};
  base::sync::Guarded<std::shared_ptr<const model::AvatarSet>> avatars{base::sync::Rank::leaf};
  base::sync::Guarded<std::optional<LiveSession>> session{base::sync::Rank::leaf};
  base::sync::Guarded<std::shared_ptr<Endpoint>> endpoint{base::sync::Rank::leaf};
  base::sync::Guarded<std::optional<ReplySender>> invite_code_reply{base::sync::Rank::leaf};
  base::sync::Guarded<std::optional<ReplySender>> invites_reply{base::sync::Rank::leaf};
  base::sync::Guarded<std::optional<ReplySender>> rename_ai_reply{base::sync::Rank::leaf};
  base::sync::Guarded<std::optional<ReplySender>> remove_person_reply{base::sync::Rank::leaf};
  base::sync::Guarded<std::vector<std::string>> caps{base::sync::Rank::leaf};
  base::sync::Guarded<std::vector<std::string>> online{base::sync::Rank::leaf};
  base::sync::Guarded<std::chrono::milliseconds> probe_interval{base::sync::Rank::leaf,
                                                                std::chrono::seconds(30)};
  base::sync::Guarded<std::optional<AnchorRoute>> route{base::sync::Rank::leaf};
  // The anchor's clock minus ours, in milliseconds, as the session last measured it.
  base::sync::Guarded<std::int64_t> clock_offset{base::sync::Rank::leaf, 0};
  base::sync::Notify push_wake;
  base::sync::Guarded<NearbyTable> nearby{base::sync::Rank::leaf};
  // How many caught_up messages the session reader has handled, over all connections.
  std::atomic<std::uint64_t> caught_ups{0};
  // caught_ups when the current connection came online: above it, that connection's history
  // is stored.
  std::atomic<std::uint64_t> caught_ups_at_connect{0};

 private:
  friend void mark_left(Client& c);
  friend void set_connection_state(Client& c, ConnectionState s);
  friend ConnectionState connection_state(const Client& c);
  friend void start(const std::shared_ptr<Client>& c);
  friend void emit(Client& c, UiEvent ev);
  friend base::sync::Receiver<UiEvent> subscribe(Client& c);

  OpenParams params_;
  crypto::DeviceKeys keys_;
  std::string device_key_;
  base::sync::RankedMutex store_mutex_{base::sync::Rank::store};
  store::Db db_;
  base::sync::Broadcast<UiEvent> events_{kEventsCapacity};
  mutable base::sync::Guarded<ConnectionState> state_{base::sync::Rank::leaf};
  base::sync::Guarded<bool> started_{base::sync::Rank::leaf, false};
  std::atomic<bool> left_{false};
};

// Opens the space in `params.folder`: creates the folder (0700, with missing parents),
// registers the process-wide key protector, loads or creates identity.key and box.key, creates
// "outblobs" and "files", opens vokra.db with store::migrate and creates the upload queue, then
// reads the cached directory (unreadable: the open fails) and avatars (unreadable: ignored).
// State: Connecting when meta "space" is present, else NotJoined. Never waits on the network.
base::Result<std::shared_ptr<Client>> open(OpenParams params);

// Sets the two task starters `start` runs; the first call wins.
void set_task_starters(TaskStarter browse, TaskStarter session);
// Runs the starters once per Client; later calls do nothing.
void start(const std::shared_ptr<Client>& c);

// Sets `left`, closes the live session and the endpoint with 0 "left", and sets Offline.
void mark_left(Client& c);

ConnectionState connection_state(const Client& c);
// Stores the state; sends `connection` only when it changed.
void set_connection_state(Client& c, ConnectionState s);
// The route while Online, else nothing.
std::optional<AnchorRoute> current_route(Client& c);
// route_byte(current_route(c)).
std::uint8_t status_code(Client& c);

// Sends on the notification broadcast; dropped without receivers.
void emit(Client& c, UiEvent ev);
// A receiver of the notifications sent after this call.
base::sync::Receiver<UiEvent> subscribe(Client& c);

// A sender of the live session, or nothing ("offline" for callers).
std::optional<SessionSender> session_sender(Client& c);
bool anchor_has_cap(Client& c, std::string_view name);
bool persons_enabled(Client& c);
std::vector<std::string> hello_caps();
bool has_space(Client& c);
// The ids of the anchor's last presence message.
std::vector<std::string> session_status(Client& c);
inline std::vector<std::string> presence_ids(Client& c) { return session_status(c); }

// The SpaceInfo kept under meta "space", or nothing when it is absent or does not read.
// Takes the store lock; never fails.
std::optional<model::SpaceInfo> space_info(Client& c);

}  // namespace client
