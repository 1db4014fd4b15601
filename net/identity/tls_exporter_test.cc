// The pairing exporter on a real TLS 1.3 connection over 127.0.0.1: GnuTLS at both ends, each
// presenting the certificate of its own device identity, the client's certificate required.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/crypto/pairing.h"
#include "net/identity/generate.h"
#include "net/identity/identity.h"

namespace {

// Only TLS 1.3 is enabled, which the client confirms after its handshake.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// Peers are recognised by their key, which the test compares itself afterwards.
int accept_any(gnutls_session_t) { return 0; }

// Owns one end's GnuTLS objects and socket; the destructor ends the session before freeing the
// credentials it uses, then closes the descriptor.
struct Endpoint {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  int fd = -1;
  ~Endpoint() {
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }
};

void setup(Endpoint& e, const identity::Identity& id, bool server) {
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&e.cred), 0);
  gnutls_datum_t cert{const_cast<unsigned char*>(id.cert_der.data()),
                      static_cast<unsigned>(id.cert_der.size())};
  // The key is the identity's unencrypted PKCS#8 DER, hence GNUTLS_PKCS_PLAIN and a null password.
  gnutls_datum_t key{const_cast<unsigned char*>(id.pkcs8->data()),
                     static_cast<unsigned>(id.pkcs8->size())};
  ASSERT_EQ(gnutls_certificate_set_x509_key_mem2(e.cred, &cert, &key, GNUTLS_X509_FMT_DER,
                                                 nullptr, GNUTLS_PKCS_PLAIN),
            0);
  // accept_any makes peer certificate checks pass; the test compares peer keys itself.
  gnutls_certificate_set_verify_function(e.cred, accept_any);
  ASSERT_EQ(gnutls_init(&e.session, server ? GNUTLS_SERVER : GNUTLS_CLIENT), 0);
  ASSERT_EQ(gnutls_priority_set_direct(e.session, kPriority, nullptr), 0);
  ASSERT_EQ(gnutls_credentials_set(e.session, GNUTLS_CRD_CERTIFICATE, e.cred), 0);
  if (server) {
    // Requiring a client certificate makes both ends present their identities, so peer_key works
    // on either side.
    gnutls_certificate_server_set_request(e.session, GNUTLS_CERT_REQUIRE);
  } else {
    // The client sends the certificate's SAN DNS name as server name, six bytes long.
    gnutls_server_name_set(e.session, GNUTLS_NAME_DNS, "zelmar", 6);
  }
}

int handshake(gnutls_session_t s) {
  int rc;
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  return rc;
}

crypto::PublicKey peer_key(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  EXPECT_GE(n, 1u);
  // Without a peer certificate, or with an unreadable key, a value-initialised key is returned, so
  // the caller's comparison fails instead of crashing.
  if (n == 0) return {};
  auto key = identity::ed25519_key_from_cert(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  EXPECT_TRUE(key);
  return key ? *key : crypto::PublicKey{};
}

struct Exported {
  std::array<std::uint8_t, 32> client{}, server{};
};

class TlsExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets two fresh identities: joiner_ acts as the client and host_ as the server.
    joiner_ = std::move(identity::generate_identity_pkcs8()->network);
    host_ = std::move(identity::generate_identity_pkcs8()->network);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free loopback port, which getsockname then reads back into
    // addr_.
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    addr_ = addr;
  }
  void TearDown() override { ::close(listen_fd_); }

  // The context is the joiner's key followed by the host's, 64 bytes, computed the same way at
  // both ends.
  base::Bytes context() const {
    base::Bytes c(joiner_.public_key.begin(), joiner_.public_key.end());
    c.insert(c.end(), host_.public_key.begin(), host_.public_key.end());
    return c;
  }

  // One connection: both ends export with the pairing label and context.
  Exported connect_once() {
    Exported out;
    const auto ctx = context();
    // The server runs on its own thread because both handshakes block; the client side stays on
    // this thread.
    std::thread server([&] {
      Endpoint s;
      s.fd = ::accept(listen_fd_, nullptr, nullptr);
      setup(s, host_, true);
      gnutls_transport_set_int(s.session, s.fd);
      ASSERT_EQ(handshake(s.session), 0);
      EXPECT_EQ(peer_key(s.session), joiner_.public_key);
      auto x = crypto::tls_exporter(s.session, crypto::kPairExporterLabel, ctx);
      ASSERT_TRUE(x);
      out.server = *x;
      // SHUT_WR sends the closing alert without waiting for the client's reply.
      gnutls_bye(s.session, GNUTLS_SHUT_WR);
    });
    Endpoint c;
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    setup(c, joiner_, false);
    // Before any handshake there is no key material, so exporting must fail with "exportador TLS".
    auto early = crypto::tls_exporter(c.session, crypto::kPairExporterLabel, ctx);
    EXPECT_FALSE(early);
    if (!early) {
      EXPECT_EQ(early.error().message(), "exportador TLS");
    }
    // The listen backlog lets this connect succeed even before the server thread reaches accept().
    EXPECT_EQ(::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0);
    gnutls_transport_set_int(c.session, c.fd);
    EXPECT_EQ(handshake(c.session), 0);
    EXPECT_EQ(gnutls_protocol_get_version(c.session), GNUTLS_TLS1_3);
    EXPECT_EQ(peer_key(c.session), host_.public_key);
    auto x = crypto::tls_exporter(c.session, crypto::kPairExporterLabel, ctx);
    EXPECT_TRUE(x);
    if (x) out.client = *x;
    // Joining before returning ensures the server thread has written out.server into out, which it
    // captures by reference.
    server.join();
    return out;
  }

  identity::Identity joiner_, host_;
  int listen_fd_ = -1;
  sockaddr_in addr_{};
};

TEST_F(TlsExporterTest, BothEndsAgreeAndEachConnectionDiffers) {
  // Each connection has its own handshake secrets, so the two ends agree within a connection while
  // two connections give different values.
  const Exported first = connect_once();
  EXPECT_EQ(first.client, first.server);
  const Exported second = connect_once();
  EXPECT_EQ(second.client, second.server);
  EXPECT_NE(first.client, second.client);

  // MACs made from one K over this connection's value verify at the other end, only in role.
  auto a = *crypto::pair_spake_start("12345678", true);
  auto b = *crypto::pair_spake_start("12345678", false);
  auto ka = *a.finish(b.message());
  auto kb = *b.finish(a.message());
  // The joiner's MAC uses role true and the host's role false, each over its own end's exported
  // value.
  const auto joiner_mac = crypto::pair_confirm_mac(ka.span32(), true, first.client);
  const auto host_mac = crypto::pair_confirm_mac(kb.span32(), false, first.server);
  EXPECT_TRUE(crypto::pair_confirm_verify(kb.span32(), true, first.server, joiner_mac));
  EXPECT_TRUE(crypto::pair_confirm_verify(ka.span32(), false, first.client, host_mac));
  // Verifying a MAC with the other role flag must fail, so one side's MAC cannot stand in for the
  // other's.
  EXPECT_FALSE(crypto::pair_confirm_verify(kb.span32(), false, first.server, joiner_mac));
  EXPECT_FALSE(crypto::pair_confirm_verify(ka.span32(), true, first.client, host_mac));
  // A MAC from the first connection is worth nothing on the second.
  EXPECT_FALSE(crypto::pair_confirm_verify(kb.span32(), true, second.server, joiner_mac));
}

}  // namespace
