/*
 * Keeps an in-memory table of anchors announced on the local network, each entry stamped with a
 * monotonic time that tests can replace. on_lan_service inserts or refreshes an entry and emits a
 * nearby event; nearby_entries prunes stale entries before copying the rest out. Both touch the
 * table only inside c.nearby.with.
 */
#include "core/client/publications/nearby.h"

#include <algorithm>
#include <atomic>

#include "core/client/client.h"

namespace client {
namespace {

// Atomic, so replacing the clock from a test and reading it from the announcement path do not race
// on the pointer.
std::atomic<SteadyNow> g_now{nullptr};

std::chrono::steady_clock::time_point now() {
  const SteadyNow f = g_now.load();
  return f ? f() : std::chrono::steady_clock::now();
}

}  // namespace

void set_nearby_clock(SteadyNow f) { g_now.store(f); }

void on_lan_service(Client& c, lan::LanEvent ev) {
  auto* found = std::get_if<lan::Found>(&ev);
  if (!found) return;
  const auto& props = found->props;
  auto prop = [&](const char* key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  };
  auto role = props.find("role");
  if (role == props.end() || role->second != "anchor") return;
  NearbySpace entry;
  entry.id = found->id;
  entry.name = prop("n");
  entry.host = prop("h");
  entry.space = prop("space");
  entry.addrs = found->addrs;
  entry.name_hash = prop("nh");
  // Private when "priv" is "1" or when no "n" property is announced at all; an announced empty
  // name is not private.
  entry.is_private = prop("priv") == "1" || !props.contains("n");
  const auto at = now();
  c.nearby.with([&](NearbyTable& table) {
    // Evicts only when a new id would exceed kNearbyMax; refreshing an id already present never
    // evicts.
    if (!table.contains(entry.id) && table.size() >= kNearbyMax) {
      auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
      });
      table.erase(oldest);
    }
    auto id = entry.id;
    table.insert_or_assign(std::move(id), NearbyRecord{std::move(entry), at});
  });
  emit(c, ui::Nearby{});
}

std::vector<NearbySpace> nearby_entries(Client& c) {
  const auto t = now();
  return c.nearby.with([&](NearbyTable& table) {
    // An entry exactly kNearbyFresh old is dropped as well.
    std::erase_if(table, [&](const auto& kv) { return t - kv.second.at >= kNearbyFresh; });
    std::vector<NearbySpace> out;
    out.reserve(table.size());
    for (const auto& [id, rec] : table) out.push_back(rec.entry);
    return out;
  });
}

}  // namespace client
