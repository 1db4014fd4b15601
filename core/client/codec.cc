/*
 * Converts the text forms the client reads from peers: Base64 that tolerates trailing padding,
 * 32-byte hex keys, and the check for a lower-case hex blob id.
 */
#include "core/client/codec.h"

#include <algorithm>
#include <cstring>

#include "core/model/event_sign.h"

namespace client {

base::Result<base::Bytes> decode_base64(std::string_view text) {
  // Padding is stripped before the strict no-pad decoder runs, so "QQ==" decodes like "QQ".
  auto bytes = base::base64_decode(base::strip_trailing_eq(text), base::Base64::standard_nopad);
  if (!bytes) return base::fail(base::Error::wrap(std::string(kErrBase64), std::move(bytes).error()));
  return std::move(*bytes);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  return base::base64_encode(bytes, base::Base64::standard_nopad);
}

base::Result<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view text) {
  auto bytes = base::hex_decode(text);
  if (!bytes) return base::fail(base::Error::wrap(std::string(kErrHex), std::move(bytes).error()));
  if (bytes->size() != 32) return base::fail(base::Error(std::string(event::kErrKeyLength)));
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), bytes->data(), 32);
  // The decoded copy is zeroed once the key has been copied into the result.
  std::fill(bytes->begin(), bytes->end(), 0);
  return out;
}

bool is_blob_id(std::string_view text) {
  // Upper-case hex digits are rejected, so each id has only one spelling.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

}  // namespace client
