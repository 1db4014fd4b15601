// The waiting side of a request to the anchor whose answer arrives through one of the Client's
// reply slots (invite_code_reply, invites_reply, ...): filled once by the session reader, or
// closed when the slot drops its sender (a newer request took it, or the session cleared it).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"
#include "base/sync/notify.h"
#include "core/client/client.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/create_channel.h"

namespace client {

struct InviteWait {
  std::mutex mu;
  std::optional<base::Result<std::string>> value;
  bool closed = false;
  base::sync::Notify ready;
};

// Shared by the copies of the ReplySender; the last copy to go closes a wait nobody answered.
struct Completer {
  std::shared_ptr<InviteWait> w;
  explicit Completer(std::shared_ptr<InviteWait> w) : w(std::move(w)) {}
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;
  ~Completer() {
    {
      std::lock_guard lock(w->mu);
      if (!w->value) w->closed = true;
    }
    w->ready.notify();
  }
  void complete(base::Result<std::string> r) {
    {
      std::lock_guard lock(w->mu);
      if (w->value || w->closed) return;
      w->value = std::move(r);
    }
    w->ready.notify();
  }
};

// Puts a fresh sender for `w` into `slot`. The sender it replaces, if any, is dropped outside
// the slot's lock, which ends that earlier waiter with "offline".
inline void take_reply_slot(base::sync::Guarded<std::optional<ReplySender>>& slot,
                            const std::shared_ptr<InviteWait>& w) {
  auto completer = std::make_shared<Completer>(w);
  auto replaced =
      slot.exchange(ReplySender([completer](base::Result<std::string> r) { completer->complete(std::move(r)); }));
  completer.reset();
  replaced.reset();
}

// The reply, "offline" when the wait was closed, "timeout" once `wait` has passed.
inline boost::asio::awaitable<base::Result<std::string>> await_reply(InviteWait& w,
                                                                     std::chrono::milliseconds wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(wait);
  for (;;) {
    {
      std::lock_guard lock(w.mu);
      if (w.value) co_return std::move(*w.value);
      if (w.closed) co_return base::fail(base::Error(std::string(kErrOffline)));
    }
    auto woke = co_await (w.ready.wait_or_cancelled() ||
                          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (woke.index() == 1) {
      std::lock_guard lock(w.mu);
      if (w.value) co_return std::move(*w.value);
      co_return base::fail(base::Error(std::string(kErrTimeout)));
    }
  }
}

}  // namespace client
