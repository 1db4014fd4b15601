// The spaces registry: the spaces joined on this device, each with its open client, and at most
// one pending space (a folder with an open client that a join or a company creation is setting
// up). One per process, created by spaces::load and shared for the life of the process.
//
// The list survives restarts in `spaces.json` in the data folder. Space folders lie below the
// data folder: "core" (the legacy single-space store) or "spaces/" + 16 hex digits.
//
// Thread-safe. Two locks: the entry lock guards the list, the pending lock the pending slot;
// the entry lock is always taken first, and never while the pending lock is held. File and
// folder work runs without either. Client handles are shared: a caller's handle keeps the
// client alive after its space has left the registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/sync/notify.h"
#include "core/client/client.h"
#include "core/spaces/spaces_file.h"

namespace spaces {

// Error texts that double as codes the command layer recognises.
inline constexpr std::string_view kAlreadyMember = "already_member";
inline constexpr std::string_view kNoPending = "alta";
inline constexpr std::string_view kNoSpace = "no_space";

using ClientHandle = std::shared_ptr<client::Client>;

struct LoadOptions {
  // Clears away left and unfinished space folders. Off while another process may be using
  // the data folder: its half-joined space has no listing and no `space` row yet.
  bool clean = true;
};

class SpaceRegistry {
 public:
  SpaceRegistry(std::filesystem::path data_dir, std::string device_name, std::string os_name,
                std::string app_label)
      : data_dir_(std::move(data_dir)),
        device_name_(std::move(device_name)),
        os_name_(std::move(os_name)),
        app_label_(std::move(app_label)) {
    join_permit_.notify();
  }
  SpaceRegistry(const SpaceRegistry&) = delete;
  SpaceRegistry& operator=(const SpaceRegistry&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  struct Entry {
    std::string id;
    std::string dir;
    std::int64_t added = 0;
    ClientHandle client;
  };
  struct Pending {
    std::string dir;
    ClientHandle client;
  };

  client::OpenParams params_for(std::string_view dir) const;

  friend base::Result<std::shared_ptr<SpaceRegistry>> load(const std::filesystem::path&,
                                                           std::string, std::string,
                                                           std::string, LoadOptions);
  friend base::Result<void> save(const SpaceRegistry&);
  friend std::vector<SpaceEntry> entries(const SpaceRegistry&);
  friend ClientHandle get(const SpaceRegistry&, std::string_view);
  friend std::size_t count(const SpaceRegistry&);
  friend std::vector<std::pair<std::string, ClientHandle>> clients(const SpaceRegistry&);
  friend std::vector<std::string> infos(const SpaceRegistry&);
  friend ClientHandle pending(const SpaceRegistry&);
  friend std::optional<std::string> pending_dir(const SpaceRegistry&);
  friend base::Result<ClientHandle> pending_or_create(SpaceRegistry&);
  friend base::Result<void> adopt_pending(SpaceRegistry&, std::string_view);
  friend base::Result<void> leave(SpaceRegistry&, std::string_view);
  friend class JoinLock;

  const std::filesystem::path data_dir_;
  const std::string device_name_;
  const std::string os_name_;
  const std::string app_label_;

  mutable std::mutex entry_mutex_;
  std::vector<Entry> entries_;  // insertion order

  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;

  // The join lock's one permit: a join waits for it without holding a thread.
  base::sync::Notify join_permit_;
};

// Held for the whole of a join, so that joins run one at a time; released when destroyed.
// A cancelled wait for it leaves it as it was.
class JoinLock {
 public:
  static boost::asio::awaitable<JoinLock> acquire(SpaceRegistry& reg);
  JoinLock(JoinLock&& o) noexcept : permit_(o.permit_) { o.permit_ = nullptr; }
  JoinLock& operator=(JoinLock&&) = delete;
  ~JoinLock() {
    if (permit_) permit_->notify();
  }

 private:
  explicit JoinLock(base::sync::Notify* permit) : permit_(permit) {}
  base::sync::Notify* permit_;
};

// Opens the registry at start-up: creates the data folder, reads spaces.json (a file that
// cannot be read counts as an empty list; one that does not read as a SpacesFile fails with
// "spaces.json", cause the reading error), takes over a legacy "core" store when there is no
// spaces.json, opens every listed space (the first failure: "empresa " + id, cause the open
// error), writes spaces.json when it was missing, and, unless `options.clean` is off, clears
// away the folders of left spaces and of half-finished joins.
base::Result<std::shared_ptr<SpaceRegistry>> load(const std::filesystem::path& data_dir,
                                                  std::string device_name, std::string os_name,
                                                  std::string app_label, LoadOptions options = {});

// Writes spaces.json from the list (to spaces.json.tmp, synced, renamed, folder synced).
base::Result<void> save(const SpaceRegistry& reg);

// A copy of the list, in list order.
std::vector<SpaceEntry> entries(const SpaceRegistry& reg);
// The client of the listed space `id`, or null.
ClientHandle get(const SpaceRegistry& reg, std::string_view id);
std::size_t count(const SpaceRegistry& reg);
inline bool is_empty(const SpaceRegistry& reg) { return count(reg) == 0; }
// (space id, client) of every listed space, in list order.
std::vector<std::pair<std::string, ClientHandle>> clients(const SpaceRegistry& reg);
// The `anchor_key` texts of the listed spaces whose store holds a readable SpaceInfo.
std::vector<std::string> infos(const SpaceRegistry& reg);

// The pending space's client, or null; its folder, or nothing.
ClientHandle pending(const SpaceRegistry& reg);
std::optional<std::string> pending_dir(const SpaceRegistry& reg);
// The pending space's client, creating the pending space in a new folder when there is none.
// Concurrent callers share the one pending space.
base::Result<ClientHandle> pending_or_create(SpaceRegistry& reg);
// Lists the pending space under `id` and saves. Fails with "already_member" when `id` is listed
// (the pending space stays), with "alta" when there is no pending space.
base::Result<void> adopt_pending(SpaceRegistry& reg, std::string_view id);
// Removes the listed space `id` ("no_space" when there is none), saves, marks its client left
// and its folder with "left", and deletes the folder once no other handle holds the client;
// otherwise the next load deletes it.
base::Result<void> leave(SpaceRegistry& reg, std::string_view id);

}  // namespace spaces
