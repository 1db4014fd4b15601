// What the QUIC and screen command groups share: an identity file, and an echoing stream.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "net/identity/identity.h"
#include "net/quic/stream.h"

namespace tool {

// A PKCS#8 identity file; "no se puede leer PATH" when it cannot be read.
base::Result<identity::Identity> load_identity(std::string_view path);

// Writes back what the stream brings, then finishes it.
boost::asio::awaitable<void> echo_stream(quic::BiStream s);

}  // namespace tool
