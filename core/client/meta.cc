/*
 * Reads and writes rows of the store's meta table: an upsert for writes, a strict decimal parse
 * for counters, and one template that turns JSON values into typed results whose errors name the
 * key. meta_get's result tells a store error from an absent key, and every reader here keeps the
 * two apart. The Client functions wrap single store reads or writes in the store lock. directory
 * reads the Client's cached copy instead of the table.
 */
#include "core/client/meta.h"

#include <limits>

#include "base/json/writer.h"
#include "core/client/client.h"
#include "core/model/content.h"
#include "core/store/rows.h"
#include "net/identity/identity.h"

namespace store {

base::Result<void> meta_put(Db& db, std::string_view key, std::string_view value) {
  // An upsert: a key already present has its value replaced, so a key never holds two rows.
  auto st = db.prepare_cached("INSERT INTO meta(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
  if (!st) return base::fail(std::move(st).error());
  if (auto e = st->bind(1, key); !e) return e;
  if (auto e = st->bind(2, value); !e) return e;
  return st->run();
}

std::uint64_t parse_u64_or_zero(std::string_view text) {
  // Only one leading plus is dropped; "+" alone leaves an empty text and gives 0, and "++1" gives
  // 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Overflow check before multiplying: v*10+d fits only while v <= (max-d)/10. For
    // "18446744073709551616" the last digit 6 meets v=1844674407370955161, above
    // (max-6)/10=1844674407370955160, so the whole result is 0. For the maximum itself, digit 5
    // meets the bound exactly and passes.
    if (v > (kMax - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

base::Result<std::uint64_t> meta_get_u64(Db& db, std::string_view key) {
  auto text = meta_get(db, key);
  if (!text) return base::fail(std::move(text).error());
  // Only a store error fails. Present text that does not parse also gives 0, the same as an absent
  // key.
  if (!*text) return std::uint64_t{0};
  return parse_u64_or_zero(**text);
}

namespace {

// The shared body of the four typed JSON readers. parse takes the stored text and returns a Result
// of T; its error becomes the cause under the key-naming message.
template <class T, class Parse>
base::Result<T> meta_json(Db& db, std::string_view key, Parse parse) {
  auto text = meta_get(db, key);
  if (!text) return base::fail(std::move(text).error());
  if (!*text) {
    return base::fail(base::Error(std::string(client::kErrMissingPrefix) + std::string(key)));
  }
  auto v = parse(**text);
  if (!v) {
    return base::fail(base::Error::wrap(std::string(client::kErrMetaPrefix) + std::string(key),
                                        std::move(v).error()));
  }
  return std::move(*v);
}

}  // namespace

base::Result<std::vector<std::string>> meta_get_json_a(Db& db, std::string_view key) {
  return meta_json<std::vector<std::string>>(db, key, model::read_string_list);
}
base::Result<std::vector<std::string>> meta_get_json_b(Db& db, std::string_view key) {
  return meta_json<std::vector<std::string>>(db, key, model::read_string_list);
}
base::Result<model::SpaceInfo> meta_get_json_c(Db& db, std::string_view key) {
  return meta_json<model::SpaceInfo>(db, key, model::SpaceInfo::from_str);
}
base::Result<model::SignedEndpoints> meta_get_json_d(Db& db, std::string_view key) {
  return meta_json<model::SignedEndpoints>(db, key, model::SignedEndpoints::from_str);
}

}  // namespace store

namespace client {

base::Result<std::string> my_person(Client& c) {
  std::lock_guard lock(c.store_mutex());
  auto v = store::meta_get(c.db(), kMetaPerson);
  if (!v) return base::fail(std::move(v).error());
  if (!*v) return base::fail(base::Error(std::string(kErrNotJoined)));
  return std::move(**v);
}

// The store lock is held over both meta reads and the directory lookup. A store error, an
// unreadable space, no person, no cached directory, or a directory without that person id each
// give nothing.
std::optional<Membership> self_identity(Client& c) {
  std::lock_guard lock(c.store_mutex());
  auto space = store::meta_get_json_c(c.db(), kMetaSpace);
  if (!space) return std::nullopt;
  auto person = store::meta_get(c.db(), kMetaPerson);
  if (!person || !*person) return std::nullopt;
  // The persons come from the Client's cached directory, not from the meta row, so a stored person
  // missing from the cache still gives nothing.
  auto dir = c.directory.get();
  if (!dir) return std::nullopt;
  for (const auto& p : dir->persons) {
    if (p.id == **person) {
      // The device key and the short id of the network public key come from the Client's keys, not
      // from the store.
      return Membership{std::move(*space), p, c.device_key(),
                        identity::short_id(c.keys().network.public_key)};
    }
  }
  return std::nullopt;
}

std::optional<model::Directory> directory(Client& c) {
  auto dir = c.directory.get();
  if (!dir) return std::nullopt;
  // Copies the shared cached directory out, without taking the store lock.
  return *dir;
}

std::optional<std::string> anchor_host(Client& c) {
  std::lock_guard lock(c.store_mutex());
  auto v = store::meta_get(c.db(), kMetaAnchorHost);
  if (!v || !*v) return std::nullopt;
  return std::move(**v);
}

namespace {
std::vector<std::string> list_or_empty(base::Result<std::vector<std::string>> r) {
  return r ? std::move(*r) : std::vector<std::string>();
}
}  // namespace

std::vector<std::string> anchor_addrs(Client& c) {
  std::lock_guard lock(c.store_mutex());
  return list_or_empty(store::meta_get_json_b(c.db(), kMetaAnchorAddrs));
}

std::vector<std::string> anchor_hosts(Client& c) {
  std::lock_guard lock(c.store_mutex());
  return list_or_empty(store::meta_get_json_a(c.db(), kMetaAnchorHosts));
}

std::vector<std::string> anchor_public(Client& c) {
  std::lock_guard lock(c.store_mutex());
  auto ep = store::meta_get_json_d(c.db(), kMetaAnchorPublic);
  if (!ep) return {};
  // The body's public list is returned as read; nothing here checks the endpoints' signature.
  return std::move(ep->body.public_);
}

base::Result<void> set_anchor_hosts(Client& c, const std::vector<std::string>& hosts) {
  // The JSON is built before the lock is taken, so the lock covers only the write.
  std::string text;
  text.reserve(128);
  json::Writer w(text);
  w.begin_array();
  for (const auto& h : hosts) w.string(h);
  w.end_array();
  std::lock_guard lock(c.store_mutex());
  return store::meta_put(c.db(), kMetaAnchorHosts, text);
}

}  // namespace client
