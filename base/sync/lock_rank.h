// base::sync::RankedMutex: a mutex that knows its place in the process's lock order.
//
// The order: a thread holding no ranked lock may take any one. A thread holding exactly one
// may also take the one rank allowed inside it:
//   store        -> directory      (the Client's store, then its directory)
//   call_node    -> call_state     (the call's node slot, then the call state)
//   share_slot   -> helper_input   (the share-helper slot, then that helper's input)
// No other nesting is allowed; `leaf` locks nest with nothing. Without NDEBUG every lock()
// checks this against the locks the thread holds and aborts on a violation, so an inversion
// shows in the first test that runs it rather than as a rare deadlock.
#pragma once

#include <chrono>
#include <mutex>

namespace base::sync {

enum class Rank : unsigned char { store, directory, leaf, call_node, call_state, share_slot, helper_input };
inline constexpr int kRanks = 7;

class RankedMutex {
 public:
  explicit RankedMutex(Rank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  bool try_lock();
  // Gives up after `timeout`; the order is checked before waiting, as for lock().
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();

 private:
  void check() const;
  void taken();

  std::timed_mutex mu_;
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
