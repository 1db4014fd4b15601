/*
 * Builds the two OpenSSL client contexts of a relay connection and the checks used during and
 * after their handshakes. relay_tls_config makes a TLS 1.3-only context holding the device's
 * Ed25519 key and certificate, and replaces OpenSSL's certificate verification with verify_pinned,
 * pointed at a PinnedRelay that RelayTls owns alongside the context. verify_pinned passes the
 * peer's certificate to PinnedRelay::check_certificate and keeps the refusal reason there for the
 * connect step to report. web_tls_config makes a TLS 1.2 to 1.3 context using the system's trusted
 * roots; check_peer_signature and ssl_error_text serve the connect step after a handshake.
 */
#include "net/signal/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

#include "base/crypto/signing_key.h"

namespace relay_signal {
namespace {

base::Error openssl_error(std::string_view what) {
  std::string text(what);
  // Only the earliest queued OpenSSL error is quoted; the rest are cleared so a later call does
  // not report them.
  if (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return base::Error(text, base::ErrorKind::crypto);
}

// The wire form of one ALPN protocol list entry.
std::string alpn_list(std::string_view protocol) {
  // Each entry is a one-byte length followed by the name: "http/1.1" becomes the byte 8 and then
  // its 8 characters, so a name may not exceed 255 bytes.
  std::string out(1, static_cast<char>(protocol.size()));
  out += protocol;
  return out;
}

// Stands in for OpenSSL's whole chain verification, so only the end-entity certificate is
// examined; returning 0 fails the handshake.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  auto* pinned = static_cast<PinnedRelay*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the DER buffer itself, which is released with OPENSSL_free
  // after the check.
  const int len = cert ? i2d_X509(cert, &der) : -1;
  if (len <= 0) {
    pinned->refusal = "sin certificado";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto ok = pinned->check_certificate(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  if (!ok) {
    pinned->refusal = ok.error().display();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // Clearing on success keeps an earlier refusal from being reported as the cause of a later,
  // unrelated failure.
  pinned->refusal.clear();
  return 1;
}

}  // namespace

base::Result<void> PinnedRelay::check_certificate(std::span<const std::uint8_t> der) const {
  auto key = identity::ed25519_key_from_cert(der);
  if (!key) return base::fail(base::Error(key.error().display(), base::ErrorKind::crypto));
  Pin digest{};
  // The pin is the SHA-256 of the raw public key bytes, compared with the whole 32-byte pin.
  SHA256(key->data(), key->size(), digest.data());
  if (digest != pin) return base::fail(base::Error(std::string(kErrWrongKey), base::ErrorKind::crypto));
  return {};
}

base::Result<RelayTls> relay_tls_config(const identity::Identity& id, const Pin& pin) {
  RelayTls out;
  out.ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = out.ctx->native_handle();
  // Equal minimum and maximum versions leave TLS 1.3 as the only one offered.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);

  if (!id.pkcs8) return base::fail(base::Error("llave PKCS#8", base::ErrorKind::crypto));
  auto signing = crypto::identity_from_pkcs8(id.pkcs8->span());
  if (!signing) return base::fail(std::move(signing).error());
  // The 32-byte seed is the raw Ed25519 private key. SSL_CTX_use_PrivateKey takes its own
  // reference, so this one is freed either way.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signing->seed().data(), 32);
  if (!key) return base::fail(openssl_error("llave Ed25519"));
  const int key_ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (key_ok != 1) return base::fail(openssl_error("llave Ed25519"));
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(id.cert_der.size()), id.cert_der.data()) != 1) {
    return base::fail(openssl_error("certificado"));
  }
  const std::string alpn = alpn_list(kInnerAlpn);
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
  // PinnedRelay lives on the heap so its address stays fixed when RelayTls is moved, since the
  // callback holds a raw pointer to it.
  out.pinned = std::make_unique<PinnedRelay>();
  out.pinned->pin = pin;
  // SSL_VERIFY_PEER makes a verification failure abort the handshake instead of only being
  // recorded.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, out.pinned.get());
  return out;
}

base::Result<std::unique_ptr<asio::ssl::context>> web_tls_config() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  boost::system::error_code ec;
  // A failure to load the system's trusted roots fails the whole configuration.
  ctx->set_default_verify_paths(ec);
  if (ec) return base::fail(base::Error(ssl_error_text(ec), base::ErrorKind::crypto));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  const std::string alpn = alpn_list(kWebAlpn);
  SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
  return ctx;
}

base::Result<void> check_peer_signature(SSL* ssl) {
  int nid = NID_undef;
  // Fails both when OpenSSL cannot tell the peer's signature type and when it is anything but
  // Ed25519.
  if (SSL_get_peer_signature_type_nid(ssl, &nid) != 1 || nid != NID_ED25519) {
    return base::fail(base::Error(std::string(kErrOnlyEd25519), base::ErrorKind::crypto));
  }
  return {};
}

std::string ssl_error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // Asio writes "reason (library)"; the reason alone is what people search for.
  if (ec.category() == asio::error::get_ssl_category()) {
    // For example "certificate verify failed (SSL routines)" becomes "certificate verify failed";
    // text not ending in ')' is kept whole.
    if (const auto paren = text.rfind(" ("); paren != std::string::npos && text.back() == ')') {
      text.resize(paren);
    }
  }
  return text;
}

}  // namespace relay_signal
