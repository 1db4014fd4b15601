#include "net/stun/probe.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stun {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTotal = 1500ms;
constexpr auto kFirstTimeout = 250ms;

// Takes the entry out of the table on every exit of the probe.
struct Registration {
  Port& port;
  TxId id;
  const ReplySlot* slot;
  ~Registration() { port.remove_pending(id, slot); }
};

}  // namespace

void PendingTable::enter(const TxId& id, std::shared_ptr<ReplySlot> slot) {
  auto [it, inserted] = slots_.try_emplace(id, slot);
  if (!inserted) {
    it->second->close();
    it->second = std::move(slot);
  }
}

void PendingTable::remove(const TxId& id, const ReplySlot* slot) {
  auto it = slots_.find(id);
  if (it != slots_.end() && it->second.get() == slot) slots_.erase(it);
}

bool PendingTable::offer(std::span<const std::uint8_t> datagram) {
  auto answer = decode(datagram);
  if (!answer) return false;
  auto it = slots_.find(answer->id);
  if (it == slots_.end()) return true;
  it->second->try_send(boost::system::error_code{}, answer->mapped);
  slots_.erase(it);
  return true;
}

asio::awaitable<core::Result<Endpoint>> probe(Port& port, Endpoint server) {
  auto ex = co_await asio::this_coro::executor;
  const Request request = binding_request();
  auto slot = std::make_shared<ReplySlot>(ex, 1);
  port.enter_pending(request.id, slot);
  Registration registration{port, request.id, slot.get()};

  const auto deadline = std::chrono::steady_clock::now() + kTotal;
  std::chrono::steady_clock::duration timeout = kFirstTimeout;
  asio::steady_timer timer(ex);
  for (;;) {
    auto sent = co_await port.send_to(server, request.bytes);
    if (!sent) co_return core::fail(std::move(sent).error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return core::fail(core::Error(std::string(kErrNoAnswer), core::ErrorKind::net));
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, timeout));
    auto outcome = co_await (slot->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) {
      auto [ec, mapped] = std::get<0>(outcome);
      if (ec) co_return core::fail(core::Error(std::string(kErrCancelled), core::ErrorKind::net));
      co_return mapped;
    }
    timeout *= 2;
  }
}

}  // namespace stun
