// The texts of the QUIC layer's errors. Callers and tests compare them verbatim; each is raised
// at one place in net/quic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quic {

inline constexpr std::string_view kErrTimedOut = "timed out";
inline constexpr std::string_view kErrClosedLocally = "closed locally";
inline constexpr std::string_view kErrEndpointClosed = "endpoint closed";
inline constexpr std::string_view kErrStreamTooLong = "stream too long";
// ngtcp2 0.12 answers STOP_SENDING by itself and does not pass its code on.
inline constexpr std::string_view kErrStreamStopped = "stream stopped by peer";
inline constexpr std::string_view kErrDatagramsUnsupported = "datagrams not supported by peer";
inline constexpr std::string_view kErrDatagramTooLarge = "datagram too large";
inline constexpr std::string_view kErrNoClientConfig = "no default client configuration";
inline constexpr std::string_view kErrEndpointStopping = "endpoint stopping";
inline constexpr std::string_view kErrInvalidRemote = "invalid remote address";

// "closed by peer: CODE (REASON)"
std::string closed_by_peer_text(std::uint64_t code, std::string_view reason);
// "transport error 0xHEX", with ": REASON" when the peer gave one; a code in 0x100..0x1ff is a
// TLS alert and reads "TLS alert N".
std::string transport_error_text(std::uint64_t code, std::string_view reason);
// "stream reset by peer: CODE"
std::string stream_reset_text(std::uint64_t code);

inline base::Error net_error(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::net);
}
// What a cancelled wait completes with, as Asio names it.
inline base::Error cancelled_error() {
  return base::Error("Operation canceled", base::ErrorKind::cancelled);
}

}  // namespace quic
