// core::sync::Notify: a wake-up that keeps at most one permit.
//
// notify() leaves a permit when none is there; a wait takes it, or waits for the next notify().
// Two notifies before a wait release that one wait only. Thread-safe; wait() may be awaited
// from any executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>

namespace core::sync {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  // Takes the permit when one is there; never waits.
  bool try_wait();
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<boost::asio::system_executor,
                                                void(boost::system::error_code)>
      permit_;
};

}  // namespace core::sync
