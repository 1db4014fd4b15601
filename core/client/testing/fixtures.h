// Test peers of the client: a fake anchor that signs directories and numbers events, and a
// second device that signs events, seals bodies and shares channel keys.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/signing_key.h"
#include "base/encoding.h"
#include "base/result.h"
#include "core/client/client.h"
#include "core/model/directory.h"
#include "core/model/event.h"
#include "core/model/space_info.h"

namespace client::testing {

using Key32 = std::array<std::uint8_t, 32>;

Key32 random_key();

// Another device of the space: its own signing key and box key pair.
class DeviceFixture {
 public:
  explicit DeviceFixture(std::string person);
  DeviceFixture(std::string person, const Key32& seed, const Key32& box_secret);

  const std::string& person() const { return person_; }
  std::string device_key() const;
  std::string box_public_hex() const;

  model::Event sign(std::string channel, model::EventKind kind, json::Value body,
                    std::optional<model::Enc> enc = std::nullopt);
  // A body sealed under `key` of `epoch` for `channel`.
  static model::Enc seal(const Key32& key, std::uint32_t epoch, std::string_view channel,
                         std::string_view plain);
  model::Event msg(std::string channel, const Key32& key, std::uint32_t epoch,
                   std::string_view content_json, json::Value body = json::Value());
  // key.share of `key` to each box public key (device key -> box public key).
  model::Event share(std::string channel, std::uint32_t epoch, const Key32& key,
                     const std::map<std::string, crypto::PublicKey>& to);

 private:
  std::string person_;
  Key32 seed_{};
  std::optional<crypto::SigningKey> signing_;
  Key32 box_secret_{};
  std::uint64_t seq_ = 1;
};

class FakeAnchor {
 public:
  FakeAnchor();
  explicit FakeAnchor(const Key32& space_seed);

  std::string space_key_hex() const;
  model::SpaceInfo space_info(std::string id, std::string name) const;
  // The directory signed with the space key, as the anchor sends it.
  model::SignedDirectory sign(const model::Directory& dir) const;

  // Numbers each event: a known event keeps its number, a new one gets the next.
  std::vector<model::Stored> number(const std::vector<model::Event>& events);
  std::uint64_t last_n() const { return next_n_ - 1; }
  void set_next_n(std::uint64_t n) { next_n_ = n; }
  std::map<std::string, std::uint64_t>& known() { return known_; }

 private:
  Key32 seed_{};
  std::optional<crypto::SigningKey> key_;
  std::uint64_t next_n_ = 1;
  std::map<std::string, std::uint64_t> known_;
};

// Stores what joining a space stores (meta "space", "person", "directory") and caches the
// directory in the Client.
base::Result<void> join(Client& c, const model::SpaceInfo& space, const std::string& person,
                        const model::SignedDirectory& dir);
// Replaces the stored and cached directory.
base::Result<void> set_directory(Client& c, const model::SignedDirectory& dir);
// Stores a channel key directly.
base::Result<void> put_key(Client& c, std::string_view channel, std::uint32_t epoch,
                           const Key32& key);

// The rows `sql` selects from the client's store, one line each ending in a newline, columns
// joined by '|'; a NULL, an empty text and a zero show as nothing. A statement that fails reads
// "error: ..." in place of its rows, so the test's comparison shows why.
std::string query_rows(Client& c, const std::string& sql);

model::Person person(std::string id, std::string name, model::Role role);
model::Device device(std::string key, std::string boxkey, std::string person);

}  // namespace client::testing
