/*
 * Builds QUIC client and server configurations and endpoints around an Ed25519 identity, and
 * checks the peer after connecting. tls_config loads the identity's raw key and DER certificate
 * into GnuTLS credentials. It installs KeyHolder::check_certificate as the handshake verifier and
 * adds a post-handshake check that the peer signed with Ed25519. settings converts the idle
 * timeout to milliseconds, and client_config and server_config combine both, the server side
 * limiting streams. connect dials, awaits the handshake, and returns the connection with the
 * peer's key read from its certificate.
 */
#include "net/transport/transport.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include "base/crypto/signing_key.h"
#include "net/quic/udp_socket.h"

namespace transport {

namespace {

base::Error tls_error(int rv) { return base::Error(gnutls_strerror(rv), base::ErrorKind::net); }

// After the handshake: the peer must have signed it with Ed25519.
std::string check_server_signature(gnutls_session_t session) {
  return gnutls_sign_algorithm_get(session) == GNUTLS_SIGN_EDDSA_ED25519
             ? std::string()
             : std::string(kErrOnlyEd25519);
}

std::string check_client_signature(gnutls_session_t session) {
  return gnutls_sign_algorithm_get_client(session) == GNUTLS_SIGN_EDDSA_ED25519
             ? std::string()
             : std::string(kErrOnlyEd25519);
}

// Shared by client and server; the flag picks the server name and which side's signature algorithm
// after_handshake checks.
base::Result<std::shared_ptr<const quic::TlsConfig>> tls_config(const identity::Identity& id,
                                                                std::string_view alpn,
                                                                bool server) {
  auto creds = std::make_shared<quic::TlsCredentials>();
  if (!creds->get()) return base::fail(tls_error(GNUTLS_E_MEMORY_ERROR));
  // The PKCS#8 identity yields the Ed25519 public key and 32-byte seed that are imported below as
  // raw curve values, the seed serving as the private part.
  auto key = crypto::identity_from_pkcs8(id.pkcs8->span());
  if (!key) return base::fail(std::move(key).error());
  gnutls_privkey_t pk = nullptr;
  int rv = gnutls_privkey_init(&pk);
  if (rv != 0) return base::fail(tls_error(rv));
  gnutls_datum_t x{const_cast<unsigned char*>(key->public_key().data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key->seed().data()), 32};
  rv = gnutls_privkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv != 0) {
    gnutls_privkey_deinit(pk);
    return base::fail(tls_error(rv));
  }
  gnutls_pcert_st pcert[1];
  gnutls_datum_t der{const_cast<unsigned char*>(id.cert_der.data()),
                     static_cast<unsigned>(id.cert_der.size())};
  rv = gnutls_pcert_import_x509_raw(&pcert[0], &der, GNUTLS_X509_FMT_DER, 0);
  if (rv != 0) {
    gnutls_privkey_deinit(pk);
    return base::fail(tls_error(rv));
  }
  // The credentials own the certificate and the key from here on.
  rv = gnutls_certificate_set_key(creds->get(), nullptr, 0, pcert, 1, pk);
  // If set_key fails, ownership has not passed to the credentials, so both the certificate and the
  // key are freed here.
  if (rv != 0) {
    gnutls_pcert_deinit(&pcert[0]);
    gnutls_privkey_deinit(pk);
    return base::fail(tls_error(rv));
  }
  // Each handshake on these credentials runs check_certificate on the peer's certificates.
  gnutls_certificate_set_verify_function(creds->get(), &KeyHolder::check_certificate);
  auto cfg = std::make_shared<quic::TlsConfig>();
  cfg->credentials = std::move(creds);
  cfg->alpn = std::string(alpn);
  cfg->server = server;
  // Only the client names a server, always kServerName, which connect also passes when dialing.
  cfg->server_name = server ? "" : std::string(kServerName);
  // Each side checks the other's signature algorithm: a server checks the client's, and a client
  // checks the server's.
  cfg->after_handshake = server ? &check_client_signature : &check_server_signature;
  return std::shared_ptr<const quic::TlsConfig>(std::move(cfg));
}

base::Result<quic::TransportSettings> settings(KeepAlive keep_alive, IdleTimeout idle) {
  // Computed in 128 bits so the multiplication by 1000 cannot wrap before the range check; 30 s
  // plus 500000000 ns gives 30500 ms.
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(idle.seconds) * 1000 + idle.nanos / 1000000;
  // Timeouts of 2^62 ms or more fail with kErrIdleTooLong.
  if (ms >= (static_cast<unsigned __int128>(1) << 62)) {
    return base::fail(base::Error(std::string(kErrIdleTooLong), base::ErrorKind::net));
  }
  quic::TransportSettings t;
  t.idle_timeout_ms = static_cast<std::uint64_t>(ms);
  t.keep_alive = keep_alive.interval;
  return t;
}

}  // namespace

// Accepts a peer whose first certificate yields an Ed25519 key. Otherwise refuse_peer_certificate
// is given the reason, and the nonzero GnuTLS error return fails the handshake.
int KeyHolder::check_certificate(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    quic::refuse_peer_certificate(session, std::string(kErrNoCertificate));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto key = identity::ed25519_key_from_cert(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!key) {
    quic::refuse_peer_certificate(session, key.error().display());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

base::Result<std::shared_ptr<const quic::TlsConfig>> client_tls_config(
    const identity::Identity& id, std::string_view alpn) {
  return tls_config(id, alpn, false);
}

base::Result<std::shared_ptr<const quic::TlsConfig>> server_tls_config(
    const identity::Identity& id, std::string_view alpn) {
  return tls_config(id, alpn, true);
}

base::Result<quic::ClientConfig> client_config(const identity::Identity& id, std::string_view alpn,
                                               KeepAlive keep_alive, IdleTimeout idle) {
  auto t = settings(keep_alive, idle);
  if (!t) return base::fail(std::move(t).error());
  auto tls = client_tls_config(id, alpn);
  if (!tls) return base::fail(std::move(tls).error());
  return quic::ClientConfig{std::move(*tls), *t};
}

base::Result<quic::ServerConfig> server_config(const identity::Identity& id, std::string_view alpn,
                                               KeepAlive keep_alive, IdleTimeout idle,
                                               ServerLimits limits) {
  auto t = settings(keep_alive, idle);
  if (!t) return base::fail(std::move(t).error());
  auto tls = server_tls_config(id, alpn);
  if (!tls) return base::fail(std::move(tls).error());
  // A server connection allows one bidirectional stream and no unidirectional ones;
  // limits.receive_window sets the connection-wide flow-control window.
  t->max_streams_bidi = 1;
  t->max_streams_uni = 0;
  t->connection_window = limits.receive_window;
  return quic::ServerConfig{std::move(*tls), *t, limits};
}

base::Result<std::shared_ptr<quic::Endpoint>> client_endpoint(asio::any_io_executor ex,
                                                              const identity::Identity& id,
                                                              const udp::endpoint& bind,
                                                              std::string_view alpn,
                                                              KeepAlive keep_alive,
                                                              IdleTimeout idle) {
  auto cfg = client_config(id, alpn, keep_alive, idle);
  if (!cfg) return base::fail(std::move(cfg).error());
  auto sock = quic::UdpSocket::bind(ex, bind);
  if (!sock) return base::fail(std::move(sock).error());
  // Created without a server config, so the endpoint only dials, using cfg as its default for
  // outgoing connections.
  auto ep = quic::Endpoint::create(ex, std::move(*sock), std::nullopt);
  ep->set_default_client_config(std::move(*cfg));
  return ep;
}

base::Result<std::shared_ptr<quic::Endpoint>> make_endpoint(
    std::shared_ptr<mux::Mux> mux, std::optional<quic::ServerConfig> server) {
  // A null mux fails as an io error instead of reaching Endpoint::create.
  if (!mux) return base::fail(base::Error("no socket", base::ErrorKind::io));
  auto ex = mux->get_executor();
  // Unlike client_endpoint, this endpoint runs over the given mux, counts lost packets, and
  // accepts connections only when a server config is passed.
  return quic::Endpoint::create(ex, std::move(mux), std::move(server),
                                quic::EndpointOptions{.count_lost_packets = true});
}

base::Result<crypto::PublicKey> peer_key(const quic::Connection& conn) {
  gnutls_session_t s = conn.tls_session();
  // A missing session, or a peer that sent no X.509 certificate, fails with kErrNoPeerCertificate
  // before the certificate list is read.
  if (s == nullptr || gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    return base::fail(base::Error(std::string(kErrNoPeerCertificate), base::ErrorKind::net));
  }
  auto certs = conn.peer_certificates();
  if (certs.empty()) {
    return base::fail(base::Error(std::string(kErrNoCertificate), base::ErrorKind::net));
  }
  // Only the first certificate is used; its Ed25519 key, already required by check_certificate
  // during the handshake, becomes the peer's identity.
  return identity::ed25519_key_from_cert(certs.front());
}

asio::awaitable<base::Result<Connected>> connect(quic::Endpoint& endpoint,
                                                 const udp::endpoint& remote) {
  auto dial = endpoint.connect(remote, kServerName);
  if (!dial) co_return base::fail(std::move(dial).error());
  auto conn = co_await dial->established();
  if (!conn) {
    // Cancellation passes through unwrapped so its kind stays visible to callers; other failures
    // are wrapped under kErrConnect.
    if (conn.error().kind() == base::ErrorKind::cancelled) co_return base::fail(std::move(conn).error());
    co_return base::fail(base::Error::wrap(std::string(kErrConnect), std::move(conn).error(),
                                           base::ErrorKind::net));
  }
  auto key = peer_key(**conn);
  if (!key) co_return base::fail(std::move(key).error());
  co_return Connected{std::move(*conn), *key};
}

}  // namespace transport
