/*
 * Drives the browse thread. Each round of kRound starts with browse(), then repeatedly waits up to
 * kWait for a resolution. report() turns that resolution into a Found, and expire() turns ids
 * silent longer than kExpiry into Gone. Both helpers share ThreadState's seen map under seen_mu.
 * cap_logged limits the cap message to once per stay at the cap.
 */
#include "net/discovery/run.h"

#include "net/discovery/log.h"
#include "net/discovery/service.h"

namespace discovery {
namespace {

enum class Outcome { dropped, sent, undeliverable };

// What one resolution becomes.
Outcome report(ThreadState& st, const Resolved& r, bool& cap_logged) {
  auto props = lan::props_from_txt(r.txt);
  auto id = props.find("id");
  // A resolution with no "id" property, or with this device's own skip_id, produces no event.
  if (id == props.end()) return Outcome::dropped;
  if (st.skip_id && id->second == *st.skip_id) return Outcome::dropped;
  lan::Found found{id->second, lan::service_addrs(r.addrs, r.port), std::move(props)};
  {
    std::lock_guard<std::mutex> lock(st.seen_mu);
    auto it = st.seen.find(found.id);
    // Known ids are refreshed even at the cap; only new ids beyond kMaxSeen are ignored.
    if (it == st.seen.end() && st.seen.size() >= kMaxSeen) {
      if (!cap_logged) {
        logger().debug("{}: {} ids seen, further new ids ignored", kThreadName, kMaxSeen);
        cap_logged = true;
      }
      return Outcome::sent;  // ignored, but not a dropped report: the expiry pass still runs
    }
    st.seen[found.id] = Clock::now();
  }
  return st.events->push(std::move(found)) ? Outcome::sent : Outcome::undeliverable;
}

void expire(ThreadState& st, bool& cap_logged) {
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(st.seen_mu);
    // Example: an id last seen 80 s ago is older than now - 75 s and is reported gone.
    const auto limit = Clock::now() - kExpiry;
    for (auto it = st.seen.begin(); it != st.seen.end();) {
      if (it->second < limit) {
        gone.push_back(it->first);
        it = st.seen.erase(it);
      } else {
        ++it;
      }
    }
    // Falling below the cap re-arms the one-time log line.
    if (st.seen.size() < kMaxSeen) cap_logged = false;
  }
  // A Gone nobody receives is simply dropped.
  for (auto& id : gone) st.events->push(lan::Gone{std::move(id)});
}

}  // namespace

void run(ThreadState& st) {
  bool cap_logged = false;
  while (!st.stop->load()) {
    if (auto ok = st.responder->browse(st.service_type); !ok) {
      logger().debug("{}: {}", kThreadName, ok.error().display());
      break;
    }
    const auto round_end = Clock::now() + kRound;
    // stop is checked on each pass and each wait lasts at most kWait, so a stop takes effect
    // within roughly kWait.
    while (Clock::now() < round_end && !st.stop->load()) {
      if (auto r = st.responder->wait(kWait)) {
        const Outcome out = report(st, *r, cap_logged);
        if (out == Outcome::undeliverable) {
          logger().debug("{}: receiver gone", kThreadName);
          st.events->close_sender();
          return;
        }
        if (out == Outcome::dropped) continue;  // a dropped report makes no expiry pass
      }
      expire(st, cap_logged);
    }
    st.responder->stop_browse();
  }
  // Leaving through stop or a failed browse closes the sending end, as the receiver-gone path
  // does.
  st.events->close_sender();
}

}  // namespace discovery
