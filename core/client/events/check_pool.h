// The process's pool for the checks of received batches: strict signature checks and body
// opens, which need no store and cost most of an event's ingest.
//
// Created on first use with std::thread::hardware_concurrency() threads, at most 4 (one on a
// one-core machine); the caller of run() is one of them. Thread-safe: batches of several
// spaces may run at once and share the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace client {

inline constexpr unsigned kMaxCheckThreads = 4;

class CheckPool {
 public:
  // The pool of the process.
  static CheckPool& shared();

  // `threads` counts the caller of run(): one means run() does all the work itself.
  explicit CheckPool(unsigned threads);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls work(i) once for every i in [0, count), spread over the workers and the caller, and
  // returns when all have returned. `work` must not throw; each i writes only its own results.
  void run(std::size_t count, const std::function<void(std::size_t)>& work);

 private:
  struct Job;
  void serve();
  static void take_part(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace client
