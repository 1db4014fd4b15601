#include "app/pickers/gate.h"

namespace pickers {

boost::asio::awaitable<Gate::Permit> Gate::acquire() {
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return Permit(this);
    }
    me = std::make_shared<Waiter>();
    waiters_.push_back(me);
  }
  // release() hands its permit straight to the first waiter, so a newcomer never overtakes.
  co_await me->wake.wait();
  co_return Permit(this);
}

std::size_t Gate::available() {
  std::lock_guard lock(mu_);
  return free_;
}

void Gate::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->wake.notify();
}

}  // namespace pickers
