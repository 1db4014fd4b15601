/*
 * Draws 8 bytes from libsodium's random source and hex-encodes them into an id.
 */
#include "base/ids.h"

#include <sodium.h>

#include "base/encoding.h"
#include "base/sodium_once.h"

namespace base {

std::string new_id() {
  ensure_sodium();
  std::uint8_t raw[8];
  randombytes_buf(raw, sizeof raw);
  return hex_encode(raw);
}

}  // namespace base
