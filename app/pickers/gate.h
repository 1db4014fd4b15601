// pickers::Gate: a counting semaphore for coroutines, permits granted in the order the
// waiters arrived. Bounds how many picture jobs occupy the blocking pool at once.
// Thread-safe; a permit may be given back from any thread. A waiting acquire is not cancelled
// by anyone: the thumbnail tasks always run to their answer.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/sync/notify.h"

namespace pickers {

class Gate {
 public:
  // Gives its permit back when it goes.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (g_) g_->release();
    }

   private:
    friend class Gate;
    explicit Permit(Gate* g) : g_(g) {}
    Gate* g_;
  };

  explicit Gate(std::size_t permits) : free_(permits) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  boost::asio::awaitable<Permit> acquire();
  std::size_t available();

 private:
  struct Waiter {
    base::sync::Notify wake;
  };
  void release();

  std::mutex mu_;
  std::size_t free_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace pickers
