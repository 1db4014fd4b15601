// client::Client: the core object of one joined space, shared by the spaces registry and by
// whoever works on the space.
//
// It owns the space folder and the connection to the space store. The store is used only under
// `store_mutex()`; the left flag and the connection state are plain atomics, so reading them
// never waits on the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/keys/device_keys.h"
#include "core/model/space_info.h"
#include "core/store/db.h"

namespace client {

struct OpenParams {
  std::filesystem::path folder;  // the data folder joined with the space's relative folder
  std::string device_name;
  std::string os_name;
  std::string app_label;
};

// The connection state byte: 3 once the space was left.
inline constexpr std::uint8_t kStateLeft = 3;

class Client {
 public:
  Client(OpenParams params, crypto::DeviceKeys keys, store::Db db)
      : params_(std::move(params)), keys_(std::move(keys)), db_(std::move(db)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::filesystem::path& folder() const { return params_.folder; }
  const OpenParams& params() const { return params_; }
  // This device's keys in the space: network identity, signing key and box key pair.
  const crypto::DeviceKeys& keys() const { return keys_; }

  // The store, to be used only while holding store_mutex().
  std::mutex& store_mutex() { return store_mutex_; }
  store::Db& db() { return db_; }

  bool left() const { return left_.load(); }
  std::uint8_t state() const { return state_.load(); }

 private:
  friend void mark_left(Client& c);

  OpenParams params_;
  crypto::DeviceKeys keys_;
  std::mutex store_mutex_;
  store::Db db_;
  std::atomic<bool> left_{false};
  std::atomic<std::uint8_t> state_{0};
};

// Opens the space in `params.folder`: creates the folder (0700, with missing parents), registers
// the process-wide key protector (a second registration is discarded), loads or creates the
// device keys identity.key and box.key there, creates the sub-folders "outblobs" and "files",
// then opens the store vokra.db with store::migrate.
// Fails with the first error met; nothing stays open then. Never waits on the network.
core::Result<std::shared_ptr<Client>> open(OpenParams params);

// The SpaceInfo kept under meta "space", or nothing when it is absent or does not read.
// Takes the store lock; never fails.
std::optional<model::SpaceInfo> space_info(Client& c);

// Marks the space as left: sets the left flag and the connection state 3. Never fails.
void mark_left(Client& c);

}  // namespace client
