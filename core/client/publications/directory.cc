/*
 * Verifies the signed directories the anchor sends, stores and caches them, and keeps a per-person
 * list of former names. apply_directory reads the space record for the space key, checks the
 * signature, ignores a directory older than the cached one, then under the store lock updates the
 * former names and stores the directory before swapping the in-memory copy and emitting UI events.
 * Former names live as compact JSON under a meta key and read back leniently, with any unreadable
 * value counting as none.
 */
#include "core/client/publications/directory.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "core/client/client.h"
#include "core/client/meta.h"
#include "core/client/publications/verify.h"
#include "core/store/rows.h"

namespace client {
namespace {

// Folds only A to Z, so "Eva" and "EVA" compare equal while non-ASCII letters differing in case do
// not.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Any wrong shape rejects the whole value: a non-object, a list that is not an array or a name
// that is not a string gives nullopt, which load_former_names turns into an empty map.
std::optional<FormerNames> parse_former_names(std::string_view text) {
  auto v = json::Value::from_str(text);
  if (!v || !v->is_object()) return std::nullopt;
  FormerNames out;
  for (const auto& [id, list] : v->as_object()) {
    if (!list.is_array()) return std::nullopt;
    // An id with an empty list still gets an entry.
    auto& names = out[std::string(id)];
    for (const auto& name : list.as_array()) {
      if (!name.is_string()) return std::nullopt;
      names.emplace_back(name.as_string());
    }
  }
  return out;
}

}  // namespace

std::string former_names_json(const FormerNames& names) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [id, list] : names) {  // std::map: ascending byte order
    w.key(id);
    w.begin_array();
    for (const auto& name : list) w.string(name);
    w.end_array();
  }
  w.end_object();
  return out;
}

FormerNames load_former_names(store::Db& db) {
  auto text = store::meta_get(db, kMetaFormerNames);
  // A read error and a missing key both yield an empty map.
  if (!text || !*text) return {};
  return parse_former_names(**text).value_or(FormerNames{});
}

FormerNames former_names(Client& c) {
  std::lock_guard lock(c.store_mutex());
  return load_former_names(c.db());
}

bool record_former_names(FormerNames& names, const model::Directory& prev,
                         const model::SignedDirectory& next) {
  bool changed = false;
  for (const auto& person : next.body.persons) {
    auto old = std::find_if(prev.persons.begin(), prev.persons.end(),
                            [&](const model::Person& p) { return p.id == person.id; });
    // Persons new in `next` or keeping their name are skipped; persons dropped from `next` are not
    // looked at.
    if (old == prev.persons.end() || old->name == person.name) continue;
    auto& list = names[person.id];
    // Drops entries equal, ignoring ASCII case, to the old or the new name. Eva to EVA records
    // "Eva"; EVA to Eve then removes "Eva" as equal to "EVA" and appends "EVA", leaving ["EVA"].
    std::erase_if(list, [&](const std::string& n) {
      return ascii_iequal(n, old->name) || ascii_iequal(n, person.name);
    });
    list.push_back(old->name);
    // At most one name is pushed per person per call, so removing one entry keeps the newest
    // kMaxFormerNames.
    if (list.size() > kMaxFormerNames) list.erase(list.begin());
    changed = true;
  }
  return changed;
}

base::Result<void> apply_directory(Client& c, model::SignedDirectoryIn in) {
  auto signed_dir = model::SignedDirectory::from_in(std::move(in));
  if (!signed_dir) return base::fail(std::move(signed_dir).error());
  return apply_directory(c, std::move(*signed_dir));
}

base::Result<void> apply_directory(Client& c, model::SignedDirectory signed_dir) {
  base::Result<model::SpaceInfo> info = [&] {
    std::lock_guard lock(c.store_mutex());
    // The store lock is held only while reading the space record.
    return store::meta_get_json_c(c.db(), kMetaSpace);
  }();
  if (!info) return base::fail(std::move(info).error());
  if (auto ok = directory::verify_signed(signed_dir, info->space_key); !ok) return ok;

  // The version test and the writes take the two locks one after the other, never together:
  // only the session reader applies directories, so nothing slips in between.
  auto cached = c.directory.get();
  // An equal version passes this test and is applied again.
  if (cached && cached->version > signed_dir.body.version) return {};

  // Serializing before taking the lock means a failure here leaves the store untouched.
  auto stored = signed_dir.serialize();
  if (!stored) return base::fail(std::move(stored).error());
  {
    std::lock_guard lock(c.store_mutex());
    // Without a cached directory there is nothing to compare, so the first directory records no
    // renames.
    if (cached) {
      auto names = load_former_names(c.db());
      if (record_former_names(names, *cached, signed_dir)) {
        if (auto ok = store::meta_put(c.db(), kMetaFormerNames, former_names_json(names)); !ok) {
          return ok;
        }
      }
    }
    if (auto ok = store::meta_put(c.db(), kMetaDirectory, *stored); !ok) return ok;
  }
  // The cache is replaced only after the store write succeeded, so the cached copy is one that has
  // been stored.
  c.directory.exchange(std::make_shared<const model::Directory>(std::move(signed_dir.body)));
  // Listeners are told only once the cache already holds the new directory.
  emit(c, ui::Directory{});
  emit(c, ui::Channels{});
  return {};
}

}  // namespace client
