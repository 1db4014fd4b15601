// base::sync::RankedMutex: a std::mutex that knows its place in the Client's lock order.
//
// The order: a thread holding no ranked lock may take any one; a thread holding the store lock
// may also take the directory lock; no other nesting is allowed. Without NDEBUG every lock()
// checks this against the locks the thread holds and aborts on a violation, so an inversion
// shows in the first test that runs it rather than as a rare deadlock.
#pragma once

#include <mutex>

namespace base::sync {

enum class Rank : unsigned char { store, directory, leaf };

class RankedMutex {
 public:
  explicit RankedMutex(Rank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  void unlock();

 private:
  std::mutex mu_;
  Rank rank_;
};

// A value of T guarded by its own ranked lock.
template <class T>
class Guarded {
 public:
  explicit Guarded(Rank rank, T value = T()) : mu_(rank), value_(std::move(value)) {}

  T get() {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Replaces the value; returns the old one.
  T exchange(T v) {
    std::lock_guard lock(mu_);
    std::swap(value_, v);
    return v;
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  RankedMutex mu_;
  T value_;
};

}  // namespace base::sync
