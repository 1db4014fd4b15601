#include "base/sync/blocking.h"

#include <algorithm>
#include <thread>

namespace base::sync {

boost::asio::thread_pool& blocking_pool() {
  // Enough threads that a slow disk or a slow lookup does not hold up every space.
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace base::sync
