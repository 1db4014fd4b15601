/*
 * Without NDEBUG, counts per thread how many ranked locks of each rank are held and checks each
 * acquisition against the one allowed nesting before waiting, aborting with the counts on a
 * violation; with NDEBUG RankedMutex only forwards to its timed_mutex.
 */
#include "base/sync/lock_rank.h"

#include <cstdio>
#include <cstdlib>

namespace base::sync {

#ifndef NDEBUG
namespace {

// How many ranked locks of each rank this thread holds.
thread_local int held[kRanks] = {};

// The rank's value is its index into held.
int slot_of(Rank r) { return static_cast<int>(r); }

// The one rank each rank may hold inside it; itself where none.
constexpr Rank inner_of(Rank outer) {
  switch (outer) {
    case Rank::store: return Rank::directory;
    case Rank::call_node: return Rank::call_state;
    case Rank::share_slot: return Rank::helper_input;
    default: return outer;
  }
}

// Example: holding one store lock, total is 1 and inner_of(store) is directory, so only directory
// is allowed; holding a leaf, inner_of(leaf) is leaf, so nothing is; holding two locks, nothing
// is.
bool allowed(Rank next) {
  int total = 0;
  int only = -1;
  for (int i = 0; i < kRanks; ++i) {
    total += held[i];
    if (held[i] > 0) only = i;
  }
  if (total == 0) return true;
  const Rank outer = static_cast<Rank>(only);
  return total == 1 && inner_of(outer) != outer && next == inner_of(outer);
}

}  // namespace
#endif

// Checked before waiting, so a bad order aborts rather than deadlocks.
void RankedMutex::check() const {
#ifndef NDEBUG
  if (!allowed(rank_)) {
    std::fprintf(stderr, "lock order violated: rank %d taken while holding", slot_of(rank_));
    for (int i = 0; i < kRanks; ++i) std::fprintf(stderr, "%s%d", i == 0 ? " " : "/", held[i]);
    std::fprintf(stderr, "\n");
    std::abort();
  }
#endif
}

void RankedMutex::taken() {
#ifndef NDEBUG
  // Counted only after the lock is held; a failed try leaves the counts as they were.
  ++held[slot_of(rank_)];
#endif
}

void RankedMutex::lock() {
  check();
  mu_.lock();
  taken();
}

bool RankedMutex::try_lock() {
  check();
  if (!mu_.try_lock()) return false;
  taken();
  return true;
}

bool RankedMutex::try_lock_for(std::chrono::milliseconds timeout) {
  check();
  if (!mu_.try_lock_for(timeout)) return false;
  taken();
  return true;
}

void RankedMutex::unlock() {
#ifndef NDEBUG
  --held[slot_of(rank_)];
#endif
  mu_.unlock();
}

}  // namespace base::sync
