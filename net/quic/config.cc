/*
 * Holds a GnuTLS certificate credentials handle for TlsCredentials, null when allocation fails.
 */
#include "net/quic/config.h"

namespace quic {

TlsCredentials::TlsCredentials() {
  if (gnutls_certificate_allocate_credentials(&cred_) != GNUTLS_E_SUCCESS) cred_ = nullptr;
}

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

}  // namespace quic
