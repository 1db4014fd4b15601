// base::sync::Notify: a wake-up that keeps at most one permit.
//
// notify() leaves a permit when none is there; a wait takes it, or waits for the next notify().
// Two notifies before a wait release that one wait only. Thread-safe; a wait may be awaited
// from any executor and completes on the waiter's own executor.
//
// A wait honours Asio per-operation cancellation, and a cancelled wait leaves the Notify as it
// was: the next notify() still reaches the next waiter. (Boost 1.81's buffered
// concurrent_channel, which this used to wrap, stops accepting sends after a cancelled
// receive, so a writer aborted while idle left its wake-up dead for every later writer.)
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace base::sync {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  // Completes every parked wait as cancelled (the permit is left as it is).
  void cancel_all();
  // Takes the permit when one is there; never waits.
  bool try_wait();
  // Throws boost::system::system_error (operation_aborted) when cancelled.
  boost::asio::awaitable<void> wait();
  // False when cancelled.
  boost::asio::awaitable<bool> wait_or_cancelled();

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          start(slot, std::make_unique<Completion<decltype(handler)>>(std::move(handler)));
        },
        token);
  }

  // A waiter's handler, completed on its own executor and never inline: the waiter may still
  // be inside its initiating call.
  struct Waiting {
    virtual ~Waiting() = default;
    virtual void complete(boost::system::error_code ec) && = 0;
  };

 private:
  template <class H>
  struct Completion final : Waiting {
    explicit Completion(H h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) && override {
      auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable {
        // The slot's handler refers to this wait only; it must not outlive it.
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }
    H handler;
  };
  struct State;
  void start(boost::asio::cancellation_slot slot, std::unique_ptr<Waiting> w);
  std::shared_ptr<State> st_;
};

}  // namespace base::sync
