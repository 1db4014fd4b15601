/*
 * Builds the variable error texts of the QUIC layer from close and reset codes.
 */
#include "net/quic/errors.h"

#include <cstdio>

namespace quic {

std::string closed_by_peer_text(std::uint64_t code, std::string_view reason) {
  return "closed by peer: " + std::to_string(code) + " (" + std::string(reason) + ")";
}

std::string transport_error_text(std::uint64_t code, std::string_view reason) {
  // Codes 0x100..0x1ff carry a TLS alert: 0x12a reads "TLS alert 42" and drops the reason; 0x1c
  // reads "transport error 0x1c".
  if (code >= 0x100 && code <= 0x1ff) return "TLS alert " + std::to_string(code - 0x100);
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(code));
  std::string text = "transport error 0x" + std::string(hex);
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

std::string stream_reset_text(std::uint64_t code) {
  return "stream reset by peer: " + std::to_string(code);
}

}  // namespace quic
