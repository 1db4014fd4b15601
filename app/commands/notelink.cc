/*
 * Keeps one process-wide list of pending share objects behind a mutex, so pending_shares,
 * add_pending_share and share_take all work on the same vector. link_apps and note_available
 * return fixed values.
 */
#include "app/commands/notelink.h"

#include <algorithm>
#include <mutex>

namespace notelink {
namespace {

struct Pending {
  std::mutex mu;
  std::vector<json::Value> shares;
};

Pending& pending() {
  static Pending p;
  return p;
}

}  // namespace

json::Value pending_shares() {
  auto& p = pending();
  std::lock_guard lock(p.mu);
  json::Value list = json::Value::array();
  for (const auto& s : p.shares) list.push_back(s);
  return list;
}

void add_pending_share(json::Value share) {
  auto& p = pending();
  std::lock_guard lock(p.mu);
  p.shares.push_back(std::move(share));
}

bool share_take(std::string_view id) {
  auto& p = pending();
  std::lock_guard lock(p.mu);
  // Only object shares whose id member is a string equal to id match. The first match in arrival
  // order is erased, so with duplicate ids the later ones stay.
  auto it = std::find_if(p.shares.begin(), p.shares.end(), [&](const json::Value& s) {
    const json::Value* sid = s.is_object() ? s.find("id") : nullptr;
    return sid != nullptr && sid->is_string() && sid->as_string() == id;
  });
  if (it == p.shares.end()) return false;
  p.shares.erase(it);
  return true;
}

std::vector<std::string> link_apps() { return {"vokra"}; }

bool note_available() { return false; }

}  // namespace notelink
