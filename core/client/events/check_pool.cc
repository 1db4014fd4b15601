#include "core/client/events/check_pool.h"

#include <algorithm>
#include <atomic>

namespace client {

struct CheckPool::Job {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* work = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  std::condition_variable all_done;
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

// Claims indices until none are left; the one that finishes the last wakes the job's caller.
void CheckPool::take_part(Job& job) {
  for (;;) {
    const std::size_t i = job.next.fetch_add(1);
    if (i >= job.count) return;
    (*job.work)(i);
    if (job.finished.fetch_add(1) + 1 == job.count) {
      std::lock_guard lock(job.mutex);
      job.all_done.notify_all();
    }
  }
}

void CheckPool::serve() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = jobs_.front();
      // Every index is claimed: nothing left for the others to take.
      if (job->next.load() >= job->count) {
        jobs_.pop_front();
        continue;
      }
    }
    take_part(*job);
  }
}

void CheckPool::run(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  auto job = std::make_shared<Job>();
  job->count = count;
  job->work = &work;
  if (!workers_.empty() && count > 1) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    wake_.notify_all();
  }
  take_part(*job);
  {
    std::unique_lock lock(job->mutex);
    job->all_done.wait(lock, [&] { return job->finished.load() == job->count; });
  }
  std::lock_guard lock(mutex_);
  std::erase(jobs_, job);
}

}  // namespace client
