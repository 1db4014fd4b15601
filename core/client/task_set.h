// client::TaskSet: tasks of one kind whose results are taken in the order they finish.
// Dropping the set cancels every task still running; their results are discarded.
//
// The executor must run one handler at a time (a single-threaded io_context or a strand):
// cancellation is delivered through it to the tasks.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "base/sync/abort_handle.h"
#include "base/sync/notify.h"

namespace client {

template <class T>
class TaskSet {
 public:
  // A finished task: its value, or nothing when it ended with an exception (cancelled tasks
  // included).
  using Finished = std::optional<T>;

  explicit TaskSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { cancel_all(); }

  void spawn(boost::asio::awaitable<T> task) {
    auto entry = std::make_shared<Entry>();
    entries_.push_back(entry);
    {
      std::lock_guard lock(state_->mu);
      ++state_->running;
    }
    auto state = state_;
    boost::asio::co_spawn(
        ex_,
        [state, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
          Finished out;
          try {
            out.emplace(co_await std::move(task));
          } catch (...) {
          }
          state->finish(std::move(out));
        },
        boost::asio::bind_cancellation_slot(entry->sig.slot(),
                                            [entry](std::exception_ptr) { entry->done = true; }));
  }

  // The next finished task; nothing once every task spawned so far has been taken.
  boost::asio::awaitable<std::optional<Finished>> next() {
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (!state_->done.empty()) {
          Finished f = std::move(state_->done.front());
          state_->done.pop_front();
          co_return std::optional<Finished>(std::move(f));
        }
        if (state_->running == 0) co_return std::nullopt;
      }
      co_await state_->wake.wait();
    }
  }

  // A task that has already finished, without waiting; nothing when none has.
  std::optional<Finished> try_next() {
    std::lock_guard lock(state_->mu);
    if (state_->done.empty()) return std::nullopt;
    Finished f = std::move(state_->done.front());
    state_->done.pop_front();
    return f;
  }

  void cancel_all() {
    for (auto& entry : entries_)
      boost::asio::dispatch(ex_, [entry] {
        if (!entry->done) entry->sig.emit(boost::asio::cancellation_type::terminal);
      });
    entries_.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::deque<Finished> done;
    std::size_t running = 0;
    base::sync::Notify wake;
    void finish(Finished f) {
      {
        std::lock_guard lock(mu);
        done.push_back(std::move(f));
        --running;
      }
      wake.notify();
    }
  };

  // Touched only on the executor once spawned.
  struct Entry {
    boost::asio::cancellation_signal sig;
    bool done = false;
  };

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::shared_ptr<Entry>> entries_;
};

using AbortHandle = base::sync::AbortHandle;

}  // namespace client
