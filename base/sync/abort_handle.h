// base::sync::AbortHandle: one background coroutine that its owner aborts, or that ends by
// itself. Dropping the handle aborts it too: the task stops at the wait it stands in.
//
// The executor must run one handler at a time (a single-threaded io_context or a strand): the
// abort is delivered through it to the task.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

namespace base::sync {

class AbortHandle {
 public:
  AbortHandle() = default;
  AbortHandle(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task)
      : ex_(std::move(ex)), entry_(std::make_shared<Entry>()) {
    auto entry = entry_;
    boost::asio::co_spawn(
        ex_, std::move(task),
        boost::asio::bind_cancellation_slot(entry->sig.slot(),
                                            [entry](std::exception_ptr) { entry->done = true; }));
  }
  AbortHandle(AbortHandle&&) noexcept = default;
  AbortHandle& operator=(AbortHandle&& o) noexcept {
    abort();
    ex_ = std::move(o.ex_);
    entry_ = std::move(o.entry_);
    return *this;
  }
  ~AbortHandle() { abort(); }

  void abort() {
    if (!entry_) return;
    auto entry = std::move(entry_);
    boost::asio::dispatch(ex_, [entry] {
      if (!entry->done) entry->sig.emit(boost::asio::cancellation_type::terminal);
    });
  }

 private:
  struct Entry {
    boost::asio::cancellation_signal sig;
    bool done = false;
  };
  boost::asio::any_io_executor ex_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace base::sync
