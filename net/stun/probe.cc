/*
 * Implements the pending-transaction table and the STUN probe loop. A probe registers a one-answer
 * channel under its transaction id through the Port. offer, fed with incoming datagrams, decodes
 * each one and pushes the mapped address into the channel with the matching id. The probe resends
 * its request with doubling waits until the channel yields an address, the overall deadline
 * passes, or the wait ends some other way.
 */
#include "net/stun/probe.h"

#include "net/resolve/channel_wait.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stun {
namespace {

using namespace std::chrono_literals;

constexpr auto kTotal = 1500ms;
constexpr auto kFirstTimeout = 250ms;

// Takes the entry out of the table on every exit of the probe.
struct Registration {
  Port& port;
  TxId id;
  // Compared by address in remove, so a probe whose entry was replaced leaves the newer entry in
  // place.
  const ReplySlot* slot;
  ~Registration() { port.remove_pending(id, slot); }
};

}  // namespace

void PendingTable::enter(const TxId& id, std::shared_ptr<ReplySlot> slot) {
  // try_emplace copies slot only when it inserts, so on a duplicate id slot is still intact and
  // can be moved in after the old slot is closed.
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
  // An answer with no pending entry, for instance a late one, still counts as an answer.
  if (it == slots_.end()) return true;
  // try_send does not wait; with a capacity of one and the entry erased right after, each slot
  // gets at most one answer from the table.
  it->second->try_send(boost::system::error_code{}, answer->mapped);
  slots_.erase(it);
  return true;
}

asio::awaitable<base::Result<Endpoint>> probe(Port& port, Endpoint server) {
  auto ex = co_await asio::this_coro::executor;
  const Request request = binding_request();
  auto slot = std::make_shared<ReplySlot>(ex, 1);
  // Entered before the first send, so an answer arriving at once already finds its slot.
  port.enter_pending(request.id, slot);
  Registration registration{port, request.id, slot.get()};

  const auto deadline = std::chrono::steady_clock::now() + kTotal;
  std::chrono::steady_clock::duration timeout = kFirstTimeout;
  for (;;) {
    auto sent = co_await port.send_to(server, request.bytes);
    if (!sent) co_return base::fail(std::move(sent).error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return base::fail(base::Error(std::string(kErrNoAnswer), base::ErrorKind::net));
    std::optional<Endpoint> mapped;
    // Each wait ends at min(deadline, now + timeout), with timeouts of 250, 500 and 1000 ms. Sends
    // go out at about 0, 250 and 750 ms, and the third wait is cut to 1500 ms. The next pass sends
    // once more, finds the deadline passed and fails with kErrNoAnswer.
    const auto end = co_await resolve::receive_until(
        *slot, std::min<std::chrono::steady_clock::time_point>(deadline, now + timeout),
        [&](boost::system::error_code ec, Endpoint e) {
          if (!ec) mapped = e;
        });
    if (end == resolve::WaitEnd::message && mapped) co_return *mapped;
    // Any end other than the deadline fails as cancelled, including a message that carried an
    // error code and so left mapped empty.
    if (end != resolve::WaitEnd::deadline) {
      co_return base::fail(base::Error(std::string(kErrCancelled), base::ErrorKind::net));
    }
    timeout *= 2;
  }
}

}  // namespace stun
