// The configurations and dial of every QUIC connection of the system. Peers are recognised by
// the Ed25519 key of their certificate alone: the TLS check accepts any certificate carrying an
// Ed25519 key, and the caller judges the key that connect() and peer_key() return.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gnutls/gnutls.h>

#include "base/crypto/sealed_box.h"
#include "base/result.h"
#include "net/identity/identity.h"
#include "net/mux/mux.h"
#include "net/quic/config.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"

namespace transport {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::string_view kServerName = "zelmar";
inline constexpr std::string_view kErrConnect = "conectar";
inline constexpr std::string_view kErrIdleTooLong = "tiempo de inactividad demasiado largo";
inline constexpr std::string_view kErrNoPeerCertificate = "el otro lado no presentó certificado";
inline constexpr std::string_view kErrNoCertificate = "sin certificado";
inline constexpr std::string_view kErrOnlyEd25519 = "solo Ed25519";

// Keep-alive interval, or none.
struct KeepAlive {
  std::optional<std::chrono::nanoseconds> interval;
};
// Whole seconds and the nanoseconds below them, so that a timeout too long for the wire can
// still be expressed (and refused).
struct IdleTimeout {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  IdleTimeout() = default;
  IdleTimeout(std::uint64_t s, std::uint32_t ns) : seconds(s), nanos(ns) {}
  template <class Rep, class Period>
  IdleTimeout(std::chrono::duration<Rep, Period> d) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(d);
    seconds = whole.count() < 0 ? 0 : static_cast<std::uint64_t>(whole.count());
    nanos = whole.count() < 0 ? 0
                              : static_cast<std::uint32_t>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole)
                                        .count());
  }
};

using ServerLimits = quic::ServerLimits;

// The certificate check of both directions: the first peer certificate must carry an Ed25519
// key; nothing else (dates, names, chain) is looked at. A refusal carries the reader's text.
struct KeyHolder {
  static int check_certificate(gnutls_session_t session);
};

// GnuTLS's own error texts on failure.
base::Result<std::shared_ptr<const quic::TlsConfig>> client_tls_config(
    const identity::Identity& id, std::string_view alpn);
base::Result<std::shared_ptr<const quic::TlsConfig>> server_tls_config(
    const identity::Identity& id, std::string_view alpn);

// Idle timeouts of 2^62 ms or more fail with "tiempo de inactividad demasiado largo".
base::Result<quic::ClientConfig> client_config(const identity::Identity& id, std::string_view alpn,
                                               KeepAlive keep_alive, IdleTimeout idle);
base::Result<quic::ServerConfig> server_config(const identity::Identity& id, std::string_view alpn,
                                               KeepAlive keep_alive, IdleTimeout idle,
                                               ServerLimits limits);

// An endpoint on a UDP socket of its own that only dials, with a client_config default.
base::Result<std::shared_ptr<quic::Endpoint>> client_endpoint(asio::any_io_executor ex,
                                                              const identity::Identity& id,
                                                              const udp::endpoint& bind,
                                                              std::string_view alpn,
                                                              KeepAlive keep_alive,
                                                              IdleTimeout idle);
// An endpoint over a Mux (its executor), counting lost packets; accepting when given a server
// configuration. The caller installs a default client configuration for dialling.
base::Result<std::shared_ptr<quic::Endpoint>> make_endpoint(
    std::shared_ptr<mux::Mux> mux, std::optional<quic::ServerConfig> server);

// The peer's Ed25519 key: "el otro lado no presentó certificado", "sin certificado", or the
// certificate reader's errors.
base::Result<crypto::PublicKey> peer_key(const quic::Connection& conn);

struct Connected {
  std::shared_ptr<quic::Connection> connection;
  crypto::PublicKey key{};
};

// Dials with the endpoint's default client configuration and the server name "zelmar". A dial
// that cannot start gives the QUIC layer's error; a failed handshake "conectar" with it as
// cause; then peer_key's errors (the connection is released). No deadline of its own.
asio::awaitable<base::Result<Connected>> connect(quic::Endpoint& endpoint,
                                                 const udp::endpoint& remote);

}  // namespace transport
