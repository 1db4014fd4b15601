// Attachment files sealed in chunks of at most 1048576 plain bytes under a file key of their
// own. A blob file is, per chunk i: a 4-byte big-endian length L, then L bytes of
// nonce || ciphertext || tag with the associated data "vokra blob|" + i. The blob id is the
// lower-case hex BLAKE3 digest of the whole blob file. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace client {

inline constexpr std::size_t kBlobChunk = 1048576;
inline constexpr std::string_view kBlobAdPrefix = "vokra blob|";
inline constexpr std::string_view kErrBlobCut = "blob cortado";
inline constexpr std::string_view kErrBlobSize = "tamaño distinto";

struct SealedBlob {
  base::Bytes bytes;
  std::string id;
};

base::Result<SealedBlob> encrypt_blob(std::span<const std::uint8_t, 32> key,
                                      std::span<const std::uint8_t> plain);
// "blob cortado", "tamaño distinto", or the chunk's "cifrado corto" / "no se pudo descifrar".
base::Result<base::Bytes> decrypt_blob(std::span<const std::uint8_t, 32> key,
                                       std::span<const std::uint8_t> blob,
                                       std::uint64_t expected_size);

}  // namespace client
