// Probing one STUN server from a shared UDP socket: the table of transactions waiting for an
// answer, what a socket must offer to carry probes (Port), and the probe itself.
//
// A probe enters its transaction id into the port's pending table, sends the request at 0, 250,
// 750 and 1500 ms until an answer fills its reply slot, and fails "STUN sin respuesta" at 1.5 s.
// A probe whose entry is replaced by another of the same id ends "STUN cancelado". The entry
// leaves the table on every exit. Answers are matched by transaction id alone, wherever they
// came from.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/result.h"
#include "net/stun/message.h"

namespace stun {

namespace asio = boost::asio;

inline constexpr std::string_view kErrNoAnswer = "STUN sin respuesta";
inline constexpr std::string_view kErrCancelled = "STUN cancelado";

// One waiting probe's reply slot: holds at most the one answer; closed when the entry is dropped.
using ReplySlot = asio::experimental::concurrent_channel<void(boost::system::error_code, Endpoint)>;

// Transaction id → reply slot. Thread-compatible: the owning socket guards it with its own lock
// (the one it takes to sort incoming datagrams), so answers are matched under that lock.
class PendingTable {
 public:
  // Enters `slot` under `id`; a slot already there is closed, ending its probe "STUN cancelado".
  void enter(const TxId& id, std::shared_ptr<ReplySlot> slot);
  // Removes the entry of `id` if it still holds `slot`.
  void remove(const TxId& id, const ReplySlot* slot);
  // Decodes a datagram; an answer whose id is pending removes the entry and fills its slot.
  // Returns whether the datagram was a decodable answer (matched or not).
  bool offer(std::span<const std::uint8_t> datagram);
  bool empty() const { return slots_.empty(); }

 private:
  std::map<TxId, std::shared_ptr<ReplySlot>> slots_;
};

// What a socket offers its probes. The table calls run under the socket's lock.
class Port {
 public:
  virtual ~Port() = default;
  virtual void enter_pending(const TxId& id, std::shared_ptr<ReplySlot> slot) = 0;
  virtual void remove_pending(const TxId& id, const ReplySlot* slot) = 0;
  // One datagram through the real socket, waiting while it would block.
  virtual asio::awaitable<base::Result<void>> send_to(const Endpoint& to,
                                                      std::span<const std::uint8_t> bytes) = 0;
};

// The mapped address `server` reports for the port's socket.
asio::awaitable<base::Result<Endpoint>> probe(Port& port, Endpoint server);

}  // namespace stun
