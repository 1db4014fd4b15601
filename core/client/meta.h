// Space metadata: the meta keys of a space's store, their accessors, and the own identity.
//
// The store-level accessors take the connection and expect the caller to hold the Client's
// store lock. The Client accessors take and release it themselves; those that return nothing
// or an empty list swallow every error, store errors included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/model/directory.h"
#include "core/model/endpoints.h"
#include "core/model/space_info.h"
#include "core/store/db.h"

namespace client {
class Client;

inline constexpr std::string_view kMetaSpace = "space";
inline constexpr std::string_view kMetaPerson = "person";
inline constexpr std::string_view kMetaDirectory = "directory";
inline constexpr std::string_view kMetaFormerNames = "former_names";
inline constexpr std::string_view kMetaAvatars = "avatars";
inline constexpr std::string_view kMetaAnchorAddrs = "anchor_addrs";
inline constexpr std::string_view kMetaAnchorHosts = "anchor_hosts";
inline constexpr std::string_view kMetaAnchorHost = "anchor_host";
inline constexpr std::string_view kMetaAnchorPublic = "anchor_public";
inline constexpr std::string_view kMetaNextSeq = "next_seq";
inline constexpr std::string_view kMetaCursor = "cursor";
inline constexpr std::string_view kMetaGeneralDone = "general_done";

inline constexpr std::string_view kErrNotJoined = "no unido";
inline constexpr std::string_view kErrMissingPrefix = "falta ";
inline constexpr std::string_view kErrMetaPrefix = "meta ";

// The own identity in a space.
struct Membership {
  model::SpaceInfo space;
  model::Person person;
  std::string device;     // 64 lower-case hex digits
  std::string device_id;  // the short id of the device key
};

// The own person id of meta "person"; "no unido" when absent.
base::Result<std::string> my_person(Client& c);
// Nothing unless joined and the cached directory lists the own person. Takes the store lock,
// then the directory lock inside it.
std::optional<Membership> self_identity(Client& c);
std::optional<model::Directory> directory(Client& c);
std::optional<std::string> anchor_host(Client& c);
std::vector<std::string> anchor_addrs(Client& c);
std::vector<std::string> anchor_hosts(Client& c);
// The `public` list of meta "anchor_public".
std::vector<std::string> anchor_public(Client& c);
// Writes meta "anchor_hosts" as a compact JSON array of strings.
base::Result<void> set_anchor_hosts(Client& c, const std::vector<std::string>& hosts);

}  // namespace client

namespace store {

base::Result<void> meta_put(Db& db, std::string_view key, std::string_view value);
inline base::Result<void> meta_set(Db& db, std::string_view key, std::string_view value) {
  return meta_put(db, key, value);
}
// Absent, or not an optional "+" followed by decimal digits within 64 bits: 0.
base::Result<std::uint64_t> meta_get_u64(Db& db, std::string_view key);
// The plain form of meta_get_u64's parse.
std::uint64_t parse_u64_or_zero(std::string_view text);

// JSON reads of one key: absent fails with "falta " + key; unreadable with "meta " + key and
// the parser's error as cause; store errors as they are.
base::Result<std::vector<std::string>> meta_get_json_a(Db& db, std::string_view key);
base::Result<std::vector<std::string>> meta_get_json_b(Db& db, std::string_view key);
base::Result<model::SpaceInfo> meta_get_json_c(Db& db, std::string_view key);
base::Result<model::SignedEndpoints> meta_get_json_d(Db& db, std::string_view key);

}  // namespace store
