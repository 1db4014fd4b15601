#include "base/sync/lock_rank.h"

#include <cstdio>
#include <cstdlib>

namespace base::sync {

#ifndef NDEBUG
namespace {

// How many ranked locks of each rank this thread holds.
thread_local int held[3] = {0, 0, 0};

bool allowed(Rank next) {
  const int total = held[0] + held[1] + held[2];
  if (total == 0) return true;
  return total == 1 && held[static_cast<int>(Rank::store)] == 1 && next == Rank::directory;
}

}  // namespace
#endif

void RankedMutex::lock() {
#ifndef NDEBUG
  if (!allowed(rank_)) {
    std::fprintf(stderr, "lock order violated: rank %d taken while holding %d/%d/%d\n",
                 static_cast<int>(rank_), held[0], held[1], held[2]);
    std::abort();
  }
#endif
  mu_.lock();
#ifndef NDEBUG
  ++held[static_cast<int>(rank_)];
#endif
}

void RankedMutex::unlock() {
#ifndef NDEBUG
  --held[static_cast<int>(rank_)];
#endif
  mu_.unlock();
}

}  // namespace base::sync
