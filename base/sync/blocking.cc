#include "base/sync/blocking.h"

#include <algorithm>
#include <thread>

namespace base::sync {

boost::asio::thread_pool& blocking_pool() {
  // Enough threads that a slow disk or a slow lookup does not hold up every space.
  // Never destroyed: the runtime's threads outlive static objects at exit, and a task they run
  // then may still hand work to this pool (a stopped pool's executor reads freed memory).
  static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace base::sync
