// The two TLS layers of a relay connection.
//
// Web TLS (wss and https only) passes web infrastructure: TLS 1.2 or 1.3, ALPN "http/1.1", the
// system's trusted authorities and the host name checked as any web client does. The relay is
// not authenticated by it; the inner layer does that.
//
// Inner TLS: TLS 1.3 only, ALPN "marvoth-relay/1", the device certificate presented, and the
// relay accepted by its key alone (PinnedRelay): the SHA-256 of the Ed25519 key in its
// certificate must equal the pin; issuer, names and dates play no part.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/result.h"
#include "net/identity/identity.h"

namespace relay_signal {

namespace asio = boost::asio;

using Pin = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kInnerServerName = "marvoth-relay";
inline constexpr std::string_view kInnerAlpn = "marvoth-relay/1";
inline constexpr std::string_view kWebAlpn = "http/1.1";

inline constexpr std::string_view kErrWrongKey = "el relevo no tiene la llave esperada";
inline constexpr std::string_view kErrOnlyEd25519 = "solo Ed25519";

// The verifier of the relay's certificate. Holds the reason of the last refusal, which the
// connect step reports as the cause (OpenSSL itself only says "certificate verify failed").
struct PinnedRelay {
  Pin pin{};
  std::string refusal;

  // Accepts exactly the certificate whose Ed25519 key hashes to the pin; the refusal text is
  // the key reader's error or "el relevo no tiene la llave esperada".
  base::Result<void> check_certificate(std::span<const std::uint8_t> end_entity_der) const;
};

struct RelayTls {
  std::unique_ptr<asio::ssl::context> ctx;
  std::unique_ptr<PinnedRelay> pinned;  // the context's verify callback points here
};

// The inner configuration. Fails with OpenSSL's text when the identity cannot be loaded.
base::Result<RelayTls> relay_tls_config(const identity::Identity& id, const Pin& pin);

// The web configuration, made anew for every connection.
base::Result<std::unique_ptr<asio::ssl::context>> web_tls_config();

// Whether the peer signed the handshake with Ed25519 ("solo Ed25519" otherwise).
base::Result<void> check_peer_signature(SSL* ssl);

// OpenSSL's text for an Asio SSL error, without the library name Asio appends.
std::string ssl_error_text(const boost::system::error_code& ec);

}  // namespace relay_signal
