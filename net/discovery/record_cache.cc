/*
 * Keeps the PTR, SRV and TXT records of each instance of one service type, and the A/AAAA
 * addresses of each SRV target host, each with an expiry time. take() files instance records first
 * and addresses second, and notes in touched_ which instances changed. Those that are then
 * complete come back as Resolved, and follow_ups() asks about the rest. new_round() expires
 * records and re-arms the once-per-round follow-up. Every lookup uses lower-cased keys.
 */
#include "net/discovery/record_cache.h"

#include <algorithm>

#include "net/discovery/log.h"

namespace discovery {
namespace {

// Folds ASCII case only, because DNS names compare case-insensitively; bytes outside A-Z are left
// as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// TTL 120 at t0 gives t0+120 s. TTL 0 gives now itself, which the checks treat as expired because
// they require expiry > now.
Clock::time_point expiry_of(const dns::Record& r, Clock::time_point now) {
  return now + std::chrono::seconds(r.ttl);
}

// A record that is not A is read as AAAA from all 16 bytes of addr; an A record uses only the
// first four bytes.
boost::asio::ip::address address_of(const dns::Record& r) {
  if (r.type == dns::kTypeA) {
    return boost::asio::ip::address_v4({r.addr[0], r.addr[1], r.addr[2], r.addr[3]});
  }
  return boost::asio::ip::address_v6(r.addr);
}

}  // namespace

// The key is lower-cased, but a new entry keeps the name as given, and that name is what Resolved
// reports.
RecordCache::Instance* RecordCache::instance_for(const std::string& name, bool create) {
  const std::string key = lower(name);
  auto it = instances_.find(key);
  if (it != instances_.end()) return &it->second;
  if (!create) return nullptr;
  // At the cap a new name gets null and its record is dropped. The log line is written once, until
  // new_round() finds room again.
  if (instances_.size() >= kMaxInstances) {
    if (!cap_logged_) {
      logger().debug("zelmar-mdns-browse: {} instances known, further new ones ignored",
                  kMaxInstances);
      cap_logged_ = true;
    }
    return nullptr;
  }
  Instance& in = instances_[key];
  in.name = name;
  return &in;
}

void RecordCache::take_instance_record(const dns::Record& r, Clock::time_point now) {
  const bool goodbye = r.ttl == 0;
  std::string instance;
  // A PTR on the type's own name points at an instance in its target, which must lie under the
  // type. SRV and TXT records name the instance themselves.
  if (r.type == dns::kTypePtr && dns::names_equal(r.name, type_)) {
    if (!dns::name_ends_with(r.target, type_)) return;
    instance = r.target;
  } else if ((r.type == dns::kTypeSrv || r.type == dns::kTypeTxt) &&
             dns::name_ends_with(r.name, type_)) {
    instance = r.name;
  } else {
    return;
  }
  // A goodbye never creates an instance, so a goodbye for an unknown name is ignored.
  Instance* in = instance_for(instance, !goodbye);
  if (!in) return;
  if (goodbye) {
    if (r.type == dns::kTypePtr) in->ptr_expiry.reset();
    if (r.type == dns::kTypeSrv) in->srv.reset();
    if (r.type == dns::kTypeTxt) in->txt.reset();
    // An instance with none of its three records left is forgotten at once.
    if (!in->ptr_expiry && !in->srv && !in->txt) instances_.erase(lower(instance));
    return;
  }
  if (r.type == dns::kTypePtr) in->ptr_expiry = expiry_of(r, now);
  if (r.type == dns::kTypeSrv) in->srv = Srv{r.target, r.port, expiry_of(r, now)};
  if (r.type == dns::kTypeTxt) in->txt = Txt{r.txt, expiry_of(r, now)};
  const std::string key = lower(instance);
  if (std::find(touched_.begin(), touched_.end(), key) == touched_.end()) touched_.push_back(key);
}

void RecordCache::take_address(const dns::Record& r, Clock::time_point now) {
  const std::string host = lower(r.name);
  // Only the hosts that instances point at: that bounds the hosts by the instances.
  std::vector<std::string> users;
  for (const auto& [key, in] : instances_) {
    if (in.srv && lower(in.srv->target) == host) users.push_back(key);
  }
  if (users.empty()) return;
  // A new host past the cap first evicts hosts that no SRV points at any more; it is dropped if
  // none could go.
  if (!hosts_.contains(host) && hosts_.size() >= kMaxInstances) {
    drop_unused_hosts();
    if (hosts_.size() >= kMaxInstances) return;
  }
  auto& addrs = hosts_[host];
  const auto addr = address_of(r);
  auto it = std::find_if(addrs.begin(), addrs.end(), [&](const Addr& a) { return a.addr == addr; });
  // A goodbye removes the address but touches no instance, so it resolves nothing.
  if (r.ttl == 0) {
    if (it != addrs.end()) addrs.erase(it);
    return;
  }
  if (it != addrs.end()) {
    it->expiry = expiry_of(r, now);
  } else if (addrs.size() < kMaxAddrsPerHost) {
    addrs.push_back(Addr{addr, expiry_of(r, now)});
  } else {
    return;
  }
  // A new or refreshed address touches every instance whose SRV targets this host, so those
  // instances can resolve in this same response.
  for (const auto& key : users) {
    if (std::find(touched_.begin(), touched_.end(), key) == touched_.end()) touched_.push_back(key);
  }
}

void RecordCache::drop_unused_hosts() {
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    const bool used = std::any_of(instances_.begin(), instances_.end(), [&](const auto& entry) {
      return entry.second.srv && lower(entry.second.srv->target) == it->first;
    });
    it = used ? std::next(it) : hosts_.erase(it);
  }
}

std::vector<boost::asio::ip::address> RecordCache::live_addrs(const std::string& host,
                                                              Clock::time_point now) const {
  std::vector<boost::asio::ip::address> out;
  auto it = hosts_.find(lower(host));
  if (it == hosts_.end()) return out;
  for (const Addr& a : it->second) {
    if (a.expiry > now) out.push_back(a.addr);
  }
  return out;
}

bool RecordCache::complete(const Instance& in, Clock::time_point now) const {
  return in.srv && in.srv->expiry > now && in.txt && in.txt->expiry > now &&
         !live_addrs(in.srv->target, now).empty();
}

std::vector<Resolved> RecordCache::take(const std::vector<dns::Record>& records,
                                        Clock::time_point now) {
  touched_.clear();
  for (const dns::Record& r : records) {
    if (r.rclass == dns::kClassIn) take_instance_record(r, now);
  }
  // Addresses after the instance records: a response may carry them before the SRV they serve.
  for (const dns::Record& r : records) {
    if (r.rclass == dns::kClassIn && (r.type == dns::kTypeA || r.type == dns::kTypeAaaa)) {
      take_address(r, now);
    }
  }
  std::vector<Resolved> out;
  for (const auto& key : touched_) {
    auto it = instances_.find(key);
    if (it == instances_.end() || !complete(it->second, now)) continue;
    const Instance& in = it->second;
    out.push_back(Resolved{in.name, in.srv->port, in.txt->strings, live_addrs(in.srv->target, now)});
  }
  return out;
}

std::vector<dns::Question> RecordCache::follow_ups(Clock::time_point now) {
  std::vector<dns::Question> qs;
  for (const auto& key : touched_) {
    auto it = instances_.find(key);
    if (it == instances_.end()) continue;
    Instance& in = it->second;
    // followed_up limits questions to one pair per instance per round, however often the instance
    // is touched.
    if (in.followed_up || complete(in, now)) continue;
    in.followed_up = true;
    const bool has_srv = in.srv && in.srv->expiry > now;
    // If SRV or TXT is missing or expired, both are asked for. With both live, only the target's
    // addresses can be missing, so A and AAAA of that host are asked.
    if (!has_srv || !in.txt || in.txt->expiry <= now) {
      qs.push_back({in.name, dns::kTypeSrv});
      qs.push_back({in.name, dns::kTypeTxt});
    } else {
      qs.push_back({in.srv->target, dns::kTypeA});
      qs.push_back({in.srv->target, dns::kTypeAaaa});
    }
  }
  return qs;
}

void RecordCache::new_round(Clock::time_point now) {
  for (auto it = instances_.begin(); it != instances_.end();) {
    Instance& in = it->second;
    in.followed_up = false;
    // Expired records are dropped here, not in take(). An instance left with none of its records
    // is erased.
    if (in.ptr_expiry && *in.ptr_expiry <= now) in.ptr_expiry.reset();
    if (in.srv && in.srv->expiry <= now) in.srv.reset();
    if (in.txt && in.txt->expiry <= now) in.txt.reset();
    it = (!in.ptr_expiry && !in.srv && !in.txt) ? instances_.erase(it) : std::next(it);
  }
  // Hosts are pruned after instances, because erasing an instance can leave its host unused.
  // Expired addresses go next, then any host left with no addresses.
  drop_unused_hosts();
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    auto& addrs = it->second;
    addrs.erase(std::remove_if(addrs.begin(), addrs.end(),
                               [&](const Addr& a) { return a.expiry <= now; }),
                addrs.end());
    it = addrs.empty() ? hosts_.erase(it) : std::next(it);
  }
  if (instances_.size() < kMaxInstances) cap_logged_ = false;
}

}  // namespace discovery
