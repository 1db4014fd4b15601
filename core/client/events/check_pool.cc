#include "core/client/events/check_pool.h"

#include <algorithm>

namespace client {

struct CheckPool::Job {
  std::size_t count = 0;
  std::function<void(std::size_t)> work;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::unique_ptr<std::atomic<bool>[]> done;

  // Claims the next index and does it; false when none is left.
  bool take_one() {
    const std::size_t i = next.fetch_add(1);
    if (i >= count) return false;
    work(i);
    done[i].store(true, std::memory_order_release);
    done[i].notify_all();
    finished.fetch_add(1, std::memory_order_acq_rel);
    finished.notify_all();
    return true;
  }
  bool exhausted() const { return next.load() >= count; }
};

CheckPool& CheckPool::shared() {
  static CheckPool pool(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxCheckThreads));
  return pool;
}

CheckPool::CheckPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { serve(); });
}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.clear();
}

void CheckPool::serve() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = jobs_.front();
      if (job->exhausted()) {
        jobs_.pop_front();
        continue;
      }
    }
    // Work put first goes before the rest of this job: someone is about to wait for it.
    const std::uint64_t firsts = firsts_.load(std::memory_order_acquire);
    while (job->take_one() && firsts_.load(std::memory_order_acquire) == firsts) {
    }
  }
}

std::unique_ptr<CheckPool::Run> CheckPool::start(std::size_t count,
                                                 std::function<void(std::size_t)> work) {
  return queue(count, std::move(work), false);
}

std::unique_ptr<CheckPool::Run> CheckPool::start_first(std::size_t count,
                                                       std::function<void(std::size_t)> work) {
  return queue(count, std::move(work), true);
}

std::unique_ptr<CheckPool::Run> CheckPool::queue(std::size_t count,
                                                 std::function<void(std::size_t)> work,
                                                 bool first) {
  auto job = std::make_shared<Job>();
  job->count = count;
  job->work = std::move(work);
  job->done = std::make_unique<std::atomic<bool>[]>(count);
  // One item has nothing to share: handing it to a worker would only add a wake-up (and, on a
  // busy machine, the wait for that thread to be scheduled) to the caller's wait.
  if (!workers_.empty() && count > 1) {
    {
      std::lock_guard lock(mutex_);
      if (first) {
        jobs_.push_front(job);
        firsts_.fetch_add(1, std::memory_order_release);
      } else {
        jobs_.push_back(job);
      }
    }
    wake_.notify_all();
  }
  return std::make_unique<Run>(*this, std::move(job));
}

void CheckPool::run(std::size_t count, std::function<void(std::size_t)> work) {
  auto r = start(count, std::move(work));
  for (std::size_t i = 0; i < count; ++i) r->wait_for(i);
}

void CheckPool::Run::wait_for(std::size_t i) {
  Job& job = *job_;
  while (!job.done[i].load(std::memory_order_acquire)) {
    if (job.take_one()) continue;
    job.done[i].wait(false, std::memory_order_acquire);  // a worker has it
  }
}

CheckPool::Run::~Run() {
  Job& job = *job_;
  const std::size_t claimed = std::min(job.next.exchange(job.count), job.count);
  for (std::size_t f = job.finished.load(); f < claimed; f = job.finished.load()) {
    job.finished.wait(f);
  }
  std::lock_guard lock(pool_.mutex_);
  std::erase(pool_.jobs_, job_);
}

}  // namespace client
