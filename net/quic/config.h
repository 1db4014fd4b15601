// What a QUIC connection is configured with: the TLS side (credentials, one ALPN, the
// certificate check) and the transport settings. Built by net/transport; immutable once built
// and shared by an endpoint and all its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gnutls/gnutls.h>

namespace quic {

inline constexpr std::string_view kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Owns a GnuTLS certificate credentials object (own certificate and key, verify function).
class TlsCredentials {
 public:
  TlsCredentials();  // allocates; check get() != nullptr
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

struct TlsConfig {
  std::shared_ptr<const TlsCredentials> credentials;
  std::string alpn;  // exactly one protocol id
  std::string server_name;  // client only; the dial's server name replaces it when given
  bool server = false;
  // Run when the handshake completes: an empty text accepts the peer, any other refuses it
  // with that text.
  std::string (*after_handshake)(gnutls_session_t session) = nullptr;
};

// A refusal of the peer's certificate by the verify function: the layer reports `text` as the
// connection's error instead of GnuTLS's generic one. Call from inside the verify callback.
void refuse_peer_certificate(gnutls_session_t session, std::string text);

struct TransportSettings {
  std::uint64_t idle_timeout_ms = 0;  // 0: none
  std::optional<std::chrono::nanoseconds> keep_alive;
  std::uint64_t max_streams_bidi = 256;  // peer-opened, at once
  std::uint64_t max_streams_uni = 256;
  std::uint64_t stream_window = 8388608;
  std::uint64_t connection_window = 33554432;
};

struct ServerLimits {
  std::uint32_t max_incoming = 0;     // attempts waiting to be accepted
  std::uint64_t incoming_buffer = 0;  // bytes buffered per waiting attempt
  std::uint32_t receive_window = 0;   // connection receive window of an accepted connection
};

struct ClientConfig {
  std::shared_ptr<const TlsConfig> tls;
  TransportSettings transport;
};

struct ServerConfig {
  std::shared_ptr<const TlsConfig> tls;
  TransportSettings transport;
  ServerLimits limits;
};

}  // namespace quic
