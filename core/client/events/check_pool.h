// The process's pool for the checks of received batches: strict signature checks and body
// opens, which need no store and cost most of an event's ingest.
//
// Created on first use with std::thread::hardware_concurrency() threads, at most 4 (one on a
// one-core machine); a caller waiting for a result not there yet works as one of them.
// Thread-safe: batches of several spaces may run at once and share the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  class Run;

  // The pool of the process.
  static CheckPool& shared();

  // `threads` counts the caller: one means the caller does all the work itself.
  explicit CheckPool(unsigned threads);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Starts work(i) for every i in [0, count), lowest first, so that a caller can use the
  // first results while the workers make the next ones. `work` must not throw; each i writes
  // only its own results.
  std::unique_ptr<Run> start(std::size_t count, std::function<void(std::size_t)> work);
  // start(), served before every batch already waiting: for work a caller is about to wait
  // for, behind work started ahead of its need.
  std::unique_ptr<Run> start_first(std::size_t count, std::function<void(std::size_t)> work);

  // start() and wait for every result.
  void run(std::size_t count, std::function<void(std::size_t)> work);

 private:
  struct Job;
  void serve();
  std::unique_ptr<Run> queue(std::size_t count, std::function<void(std::size_t)> work, bool first);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> firsts_{0};  // how many jobs were put first, for workers to look
  std::vector<std::jthread> workers_;
};

// One started batch of work. Destroying it takes no new index and waits for the running ones.
class CheckPool::Run {
 public:
  Run(CheckPool& pool, std::shared_ptr<Job> job) : pool_(pool), job_(std::move(job)) {}
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Returns once work(i) has returned, doing unclaimed work meanwhile.
  void wait_for(std::size_t i);

 private:
  CheckPool& pool_;
  std::shared_ptr<Job> job_;
};

}  // namespace client
