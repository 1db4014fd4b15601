// The viewing device's side of a screen share: connect() reaches the host (directly or through
// the relays), says hello and, once welcomed, starts the session's four tasks; the ViewLink it
// gives is the running session.
//
// The caller takes the host's packets and notices with recv() and sends its reports, key-frame
// requests and bye with send(). Letting the link go ends the session: what was queued (a bye
// included) is still written, then the control stream is finished, the pings stop and the host
// lets the viewer go.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/sync/channel.h"
#include "base/sync/queue.h"
#include "net/identity/identity.h"
#include "net/mux/mux.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"
#include "net/signal/signal.h"
#include "screen/settings/view_request.h"
#include "screen/wire/msg.h"
#include "screen/wire/packet.h"

namespace screen::view {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::int64_t kNoOffset = std::numeric_limits<std::int64_t>::min();
inline constexpr std::size_t kEventQueue = 8;

struct LinkEvent {
  struct Packet {
    wire::Packet packet;
  };
  struct Paused {
    bool on = false;
  };
  struct Ended {};
  struct Closed {
    std::string reason;
  };
  std::variant<Packet, Paused, Ended, Closed> what;
};

struct ViewError {
  struct Failed {
    std::string text;
  };
  struct Denied {
    std::string reason;
  };
  struct WrongPeer {};
  std::variant<Failed, Denied, WrongPeer> why;
};

using EventQueue = base::sync::Channel<LinkEvent>;
using ControlQueue = base::sync::Queue<wire::ViewerMsg>;

class ViewLink {
 public:
  ViewLink() = default;
  ViewLink(ViewLink&&) noexcept = default;
  ViewLink& operator=(ViewLink&&) noexcept;
  ViewLink(const ViewLink&) = delete;
  ViewLink& operator=(const ViewLink&) = delete;
  ~ViewLink();

  // The next event; nothing once both readers have stopped and every event was taken.
  asio::awaitable<std::optional<LinkEvent>> recv();
  // For a caller that races the link against other waits: ready() waits until an event is
  // there or the events have ended and keeps what it took, so a wait that loses the race loses
  // no event; try_recv() then gives the event, or nothing for the end.
  asio::awaitable<void> ready();
  bool ready_now();
  std::optional<LinkEvent> try_recv();
  // Never waits; dropped once the control writer has ended.
  void send(wire::ViewerMsg msg);
  // Host clock minus own clock in microseconds; kNoOffset before the first pong.
  std::int64_t offset() const { return offset_ ? offset_->load() : kNoOffset; }

  std::string name;
  std::uint32_t kbps = 0;
  std::string route;  // "direct", "p2p" or "relay"
  udp::endpoint remote;
  std::optional<relay_signal::Signal> relay_link;
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<mux::Mux> mux;

 private:
  friend asio::awaitable<std::expected<ViewLink, ViewError>> connect(asio::any_io_executor ex,
                                                                    identity::Identity identity,
                                                                    ViewRequest request);
  void release();
  asio::any_io_executor ex_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<ControlQueue> control_;
  std::shared_ptr<std::atomic<std::int64_t>> offset_;
  std::optional<std::optional<LinkEvent>> taken_;  // what ready() took, the end included
};

asio::awaitable<std::expected<ViewLink, ViewError>> connect(asio::any_io_executor ex, identity::Identity identity,
                                                           ViewRequest request);

}  // namespace screen::view
