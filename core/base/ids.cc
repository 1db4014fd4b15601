/*
 * Makes random identifiers: 8 bytes from libsodium's generator, hex-encoded into 16 characters.
 */
#include "core/base/ids.h"

#include <sodium.h>

#include "core/base/encoding.h"
#include "core/base/sodium_once.h"

namespace core {

std::string new_id() {
  ensure_sodium();
  std::uint8_t raw[8];
  randombytes_buf(raw, sizeof raw);
  return hex_encode(raw);
}

}  // namespace core
