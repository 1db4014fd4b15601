/*
 * Merges the nearby-anchor tables of the registry's open spaces and of its pending space into one
 * list. nearby_entries is the common source: nearby filters it for display, and addrs_by_name and
 * similar search it. anchor_joined and name_in_use read only the open spaces' stored info.
 */
#include "core/spaces/nearby.h"

#include <algorithm>
#include <set>

#include "core/client/codec.h"
#include "core/model/names.h"
#include "core/model/unicode.h"
#include "net/identity/identity.h"

namespace spaces {
namespace {

// Only A–Z are folded, so every other byte, UTF-8 included, must match exactly. Strings of
// different lengths never match.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

std::vector<client::NearbySpace> nearby_entries(const SpaceRegistry& reg) {
  std::set<std::string> joined;
  // Announcements carry short ids, so each listed anchor key is turned into one. Keys that fail to
  // parse as hex are skipped and filter nothing.
  for (const auto& key : infos(reg)) {
    if (auto bytes = client::parse_key_hex(key)) joined.insert(identity::short_id(*bytes));
  }
  std::vector<ClientHandle> handles;
  // clients() returns a copy and releases the registry lock, so no registry lock is held during
  // the per-client reads below.
  for (auto& [id, c] : clients(reg)) handles.push_back(std::move(c));
  if (auto p = pending(reg)) handles.push_back(std::move(p));
  std::vector<client::NearbySpace> out;
  std::set<std::string> seen;
  for (const auto& c : handles) {
    if (!c) continue;
    for (auto& e : client::nearby_entries(*c)) {
      // seen keeps the first copy of an id, so an open space's entry wins over a later space's or
      // the pending one's.
      if (joined.contains(e.id) || !seen.insert(e.id).second) continue;
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<client::NearbySpace> nearby(const SpaceRegistry& reg) {
  auto out = nearby_entries(reg);
  std::erase_if(out, [](const client::NearbySpace& e) { return e.name.empty() || e.is_private; });
  return out;
}

std::vector<boost::asio::ip::udp::endpoint> addrs_by_name(const SpaceRegistry& reg,
                                                          std::string_view name) {
  const std::string wanted = text::lower(text::trim(name));
  const std::string hash = model::name_hash(name);
  std::vector<boost::asio::ip::udp::endpoint> out;
  for (const auto& e : nearby_entries(reg)) {
    // The name test skips unnamed entries; otherwise a blank query, which trims to empty, would
    // match them.
    const bool match = e.name_hash == hash ||
                       (!e.name.empty() && text::lower(e.name) == wanted) ||
                       text::lower(e.host) == wanted || text::lower(e.id) == wanted;
    // Addresses follow merged order. For example, " Acme " yields the hash match, then the host
    // match, then the private name match.
    if (match) out.insert(out.end(), e.addrs.begin(), e.addrs.end());
  }
  return out;
}

Similar similar(const SpaceRegistry& reg, std::string_view name) {
  Similar out;
  out.nearby = nearby_entries(reg);
  model::retain_close_names(out.nearby, name, model::name_hash(name));
  for (const auto& [id, c] : clients(reg)) {
    if (!c) continue;
    auto info = client::space_info(*c);
    // Open spaces whose info cannot be read are skipped; each close name is paired with its
    // registry id.
    if (info && model::names_close(info->name, name)) out.mine.emplace_back(id, info->name);
  }
  return out;
}

bool anchor_joined(const SpaceRegistry& reg, std::string_view key) {
  const auto keys = infos(reg);
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& k) { return ascii_iequal(k, key); });
}

bool name_in_use(const SpaceRegistry& reg, std::string_view name) {
  for (const auto& [id, c] : clients(reg)) {
    if (!c) continue;
    auto info = client::space_info(*c);
    if (info && ascii_iequal(info->name, name)) return true;
  }
  return false;
}

}  // namespace spaces
