// One connection to a rendezvous relay: TCP (Nagle off), web TLS for secure addresses, a
// WebSocket, the pinned inner TLS 1.3 connection, and relay frames on top.
//
// connect_relay returns a Signal whose writer and reader tasks run on one strand (Asio SSL
// allows one read and one write in flight) and sends nothing itself: the caller sends the hello.
// The writer sends queued frames and a keep-alive every 20 s; when it ends (a write error, a
// frame over the limit) every later send fails "cita cerrada". The reader hands relay messages
// to the event queue (64; while it is full nothing else is read, channel data included) and
// channel data to the DataSink. Dropping the Signal aborts both and closes the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/result.h"
#include "net/identity/identity.h"
#include "net/mux/relay_queue.h"
#include "net/proto/relay_msg.h"
#include "net/signal/frame.h"
#include "net/signal/tls.h"

namespace relay_signal {

namespace asio = boost::asio;

inline constexpr std::size_t kOutgoingQueue = 1024;
inline constexpr std::size_t kEventQueue = 64;
inline constexpr std::size_t kDataQueue = 512;
inline constexpr auto kKeepAlive = std::chrono::seconds(20);
inline constexpr auto kTcpLimit = std::chrono::seconds(6);
inline constexpr auto kHandshakeLimit = std::chrono::seconds(8);

inline constexpr std::string_view kErrClosed = "cita cerrada";
inline constexpr std::string_view kErrBadAddress = "dirección de cita mala";
inline constexpr std::string_view kErrBadServerName = "nombre de servidor malo";
inline constexpr std::string_view kErrWebTls = "TLS de la web";
inline constexpr std::string_view kErrNoAnswer = "conectar: la cita no contesta";
inline constexpr std::string_view kErrWebSocket = "conectar: WebSocket de la cita";
inline constexpr std::string_view kErrInnerSilent = "conectar: el relevo no termina el saludo";
inline constexpr std::string_view kErrInnerTls = "el relevo no tiene la llave esperada (o no es Marvoth)";
inline constexpr std::string_view kErrRelayClosed = "conectar: la cita se cerró";

// "cita cerrada": a send after the writer ended.
base::Error closed_error();

// Where channel data from the relay goes (the endpoint's Mux). Called on the connection's
// strand; must not wait.
class DataSink {
 public:
  virtual ~DataSink() = default;
  virtual void deliver(std::uint64_t chan, std::span<const std::uint8_t> bytes) = 0;
};

// The relay's messages in arrival order; nothing marks the end (the reader stopped). Take them
// with await_answer or try_receive: on Boost 1.81 a cancelled async_receive (raced with a timer,
// say) leaves this buffered channel refusing later sends, which would stop the reader for good.
using EventQueue =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<proto::FromRelay>)>;

class Signal {
 public:
  struct Conn;
  explicit Signal(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Signal();
  Signal(Signal&&) noexcept = default;
  Signal& operator=(Signal&&) noexcept = default;

  // Queues the message as a text frame, waiting while the queue is full. Success means queued.
  asio::awaitable<base::Result<void>> send(const proto::ToRelay& msg);

  // A new data queue of 512 datagrams, its forwarder started; hand the sender to the Mux's
  // routes (Mux::relay_addr). The queue closes when the last copy of the sender goes.
  mux::RelaySender data_sender();

  EventQueue& events();
  // Whether the event queue has reported its end (every message taken, the reader stopped).
  bool ended() const;

 private:
  friend asio::awaitable<base::Result<proto::FromRelay>> await_answer(Signal&, std::chrono::steady_clock::duration);
  std::shared_ptr<Conn> conn_;
};

// Opens the connection to `url` (the pin checked by the inner TLS), in the order and with the
// errors of each step: "dirección de cita mala: URL"; "conectar: HOST:PORT no contesta" (6 s);
// "nombre de servidor malo"; "TLS de la web" + cause; "conectar: la cita no contesta" (8 s for
// the web TLS and again for the WebSocket); "conectar: WebSocket de la cita" + cause;
// "conectar: el relevo no termina el saludo" (8 s); "el relevo no tiene la llave esperada (o
// no es Marvoth)" + cause. `sink` may be null (channel data is then dropped).
asio::awaitable<base::Result<Signal>> connect_relay(std::string_view url, const Pin& pin,
                                                    const identity::Identity& id,
                                                    std::shared_ptr<DataSink> sink);

// The next relay message, whatever it is; a message already queued wins even when the wait is
// over. "conectar: la cita se cerró" once the queue ended; "conectar: la cita no contesta" at the
// deadline, nothing taken. A wait too long to add to the clock has no deadline.
asio::awaitable<base::Result<proto::FromRelay>> await_answer(Signal& s, std::chrono::steady_clock::duration wait);

}  // namespace relay_signal
