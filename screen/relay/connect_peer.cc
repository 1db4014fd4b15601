#include "screen/relay/connect_peer.h"

namespace screen::relay {

asio::awaitable<PeerResult> connect_peer(internet::InternetConfig, identity::Identity,
                                         std::shared_ptr<mux::Mux>, std::shared_ptr<quic::Endpoint>,
                                         crypto::PublicKey, Timings) {
  co_return PeerError::failed("sin soporte todavía");
}

}  // namespace screen::relay
