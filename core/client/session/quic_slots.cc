/*
 * Maps the client's slot values to the QUIC objects beneath them. It also makes the session's
 * endpoint on first need and caches it in the client's endpoint slot, so later calls reuse it.
 */
#include "core/client/session/quic_slots.h"

#include <boost/asio/ip/address_v4.hpp>

#include "net/transport/transport.h"

namespace client {

std::shared_ptr<quic::Connection> quic_of(const std::shared_ptr<Connection>& c) {
  auto q = std::dynamic_pointer_cast<QuicConnection>(c);
  return q ? q->quic() : nullptr;
}

std::shared_ptr<quic::Endpoint> quic_of(const std::shared_ptr<Endpoint>& e) {
  auto q = std::dynamic_pointer_cast<QuicEndpoint>(e);
  return q ? q->quic() : nullptr;
}

base::Result<std::shared_ptr<quic::Endpoint>> session_endpoint(Client& c,
                                                               boost::asio::any_io_executor ex) {
  // A cached value that is not a QuicEndpoint gives null here, so it is replaced as if there were
  // none.
  if (auto cached = quic_of(c.endpoint.get())) return cached;
  // Created outside the slot's lock: binding a socket is not a step to hold it for.
  auto ep = transport::client_endpoint(
      std::move(ex), c.keys().network,
      boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0), kAnchorAlpn,
      transport::KeepAlive{kAnchorKeepAlive}, transport::IdleTimeout(kAnchorIdle));
  if (!ep) return base::fail(std::move(ep).error());
  // The exchange overwrites whatever another caller stored meanwhile; this call returns the
  // endpoint it made itself, not the slot's content.
  c.endpoint.exchange(std::make_shared<QuicEndpoint>(*ep));
  return *ep;
}

}  // namespace client
