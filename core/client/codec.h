// The two text forms of binary values the client reads from peers: standard Base64 written
// without padding (trailing "=" tolerated) and 32-byte keys in hex.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace client {

inline constexpr std::string_view kErrBase64 = "base64";
inline constexpr std::string_view kErrHex = "hex";

// Drops trailing "=", then decodes strictly; any failure is "base64" with the decoder's cause.
base::Result<base::Bytes> decode_base64(std::string_view text);
// Standard alphabet, no padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);
// "hex" (decoder's cause) for text that is not hex, "llave de 32 bytes" for another length.
base::Result<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view text);
// 64 lower-case hex digits: the only blob id this client will name a file or folder by.
bool is_blob_id(std::string_view text);

}  // namespace client
