// Pairing confirmation: a device and the anchor prove to each other that they know the 8-digit
// invite code without sending it.
//
// SPAKE2 over the Ed25519 group, asymmetric: the joining device is role A ("zelmar-pair-joiner"),
// the anchor role B ("zelmar-pair-host"). A message is the role byte "A" or "B" and the 32-byte
// element. The 32-byte shared key K then keys two HMAC-SHA256 confirmation MACs, one per role,
// over the role's label and a value exported from the connection's TLS session (label
// "vokra pair", context joiner pk || anchor pk), so a MAC is worth nothing on another connection.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/result.h"

namespace crypto {

inline constexpr std::string_view kErrBadCode = "bad_code";
inline constexpr std::string_view kErrTlsExporter = "exportador TLS";
inline constexpr std::string_view kPairExporterLabel = "vokra pair";
inline constexpr std::string_view kSpakeIdJoiner = "zelmar-pair-joiner";
inline constexpr std::string_view kSpakeIdHost = "zelmar-pair-host";
inline constexpr std::size_t kSpakeMessageLen = 33;

using SpakeMessage = std::array<std::uint8_t, kSpakeMessageLen>;
using Mac = std::array<std::uint8_t, 32>;

// One side of an exchange, between its start and its finish. Holds secrets; not copyable.
class Spake2 {
 public:
  // K from the peer's message. Fails for a message of another length, with the wrong role byte,
  // or whose element is not a valid point of the group.
  base::Result<Secret> finish(std::span<const std::uint8_t> peer_message) const;

  const SpakeMessage& message() const { return message_; }

 private:
  friend base::Result<Spake2> spake_start(std::string_view, bool,
                                          const std::span<const std::uint8_t, 32>*);
  Spake2() : scalar_(32), pw_(32), digits_(8) {}
  bool joiner_ = true;
  Secret scalar_;  // x or y
  Secret pw_;      // the password scalar
  Secret digits_;  // the password itself, for the transcript
  SpakeMessage message_{};
};

// Starts role A (joiner = true) or B. "bad_code" unless the code has exactly 8 ASCII digits.
base::Result<Spake2> pair_spake_start(std::string_view code, bool joiner);
// The same with a fixed 32-byte little-endian scalar in place of a random one (tests only).
base::Result<Spake2> pair_spake_start_fixed(std::string_view code, bool joiner,
                                            std::span<const std::uint8_t, 32> scalar);

// 32 bytes of keying material (RFC 8446, 7.5); "exportador TLS" when the session cannot export,
// for instance before its handshake has finished.
base::Result<std::array<std::uint8_t, 32>> tls_exporter(gnutls_session_t session,
                                                        std::string_view label,
                                                        std::span<const std::uint8_t> context);

// HMAC-SHA256(K, label || x), with "zelmar pair confirm joiner" or "zelmar pair confirm host".
Mac pair_confirm_mac(std::span<const std::uint8_t, 32> k, bool joiner,
                     std::span<const std::uint8_t> x);
// "bad_code" for a MAC that is not 32 bytes (without comparing) or differs; constant time.
base::Result<void> pair_confirm_verify(std::span<const std::uint8_t, 32> k, bool joiner,
                                       std::span<const std::uint8_t> x,
                                       std::span<const std::uint8_t> mac);

}  // namespace crypto
