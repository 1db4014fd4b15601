/*
 * Splits the plaintext into chunks of kBlobChunk bytes and seals each one with the AEAD under the
 * same key. Each chunk's associated data is kBlobAdPrefix followed by the chunk's decimal index,
 * and each sealed chunk is framed by a 4-byte big-endian length. The blob id is the hex BLAKE3
 * hash of the framed bytes. decrypt_blob walks the frames in the same order, so a moved chunk
 * fails to open under its new index, while dropped trailing chunks are caught by the final size
 * check.
 */
#include "core/client/blob_crypto.h"

#include "core/crypto/aead.h"
#include "core/crypto/blake3.h"

namespace client {

namespace {
std::string blob_ad(std::uint64_t index) {
  std::string ad(kBlobAdPrefix);
  ad += std::to_string(index);
  return ad;
}
}  // namespace

core::Result<SealedBlob> encrypt_blob(std::span<const std::uint8_t, 32> key,
                                      std::span<const std::uint8_t> plain) {
  SealedBlob out;
  out.bytes.reserve(plain.size() + plain.size() / 1000 + 64);
  std::uint64_t index = 0;
  // An empty plaintext yields no frames, so `bytes` stays empty and the id is the hash of nothing.
  for (std::size_t pos = 0; pos < plain.size(); pos += kBlobChunk, ++index) {
    const auto chunk = plain.subspan(pos, std::min(kBlobChunk, plain.size() - pos));
    const std::string ad = blob_ad(index);
    auto sealed = crypto::aead_seal(key, chunk, core::as_bytes(ad));
    if (!sealed) return core::fail(std::move(sealed).error());
    const auto len = static_cast<std::uint32_t>(sealed->size());
    // Most significant byte first: a length of 0x00010020 is written as 00 01 00 20.
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.bytes.push_back(static_cast<std::uint8_t>(len >> shift));
    }
    out.bytes.insert(out.bytes.end(), sealed->begin(), sealed->end());
  }
  out.id = core::hex_encode(crypto::blake3(out.bytes));
  return out;
}

core::Result<core::Bytes> decrypt_blob(std::span<const std::uint8_t, 32> key,
                                       std::span<const std::uint8_t> blob,
                                       std::uint64_t expected_size) {
  core::Bytes out;
  out.reserve(blob.size());
  std::size_t pos = 0;
  for (std::uint64_t index = 0; pos < blob.size(); ++index) {
    // A tail of fewer than 4 bytes cannot hold a length prefix.
    if (blob.size() - pos < 4) return core::fail(core::Error(std::string(kErrBlobCut)));
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | blob[pos + i];
    pos += 4;
    if (blob.size() - pos < len) return core::fail(core::Error(std::string(kErrBlobCut)));
    const std::string ad = blob_ad(index);
    auto plain = crypto::aead_open(key, blob.subspan(pos, len), core::as_bytes(ad));
    if (!plain) return core::fail(std::move(plain).error());
    out.insert(out.end(), plain->begin(), plain->end());
    pos += len;
  }
  // Cutting the blob exactly at a frame boundary still opens every remaining chunk, so only this
  // check rejects it.
  if (out.size() != expected_size) return core::fail(core::Error(std::string(kErrBlobSize)));
  return out;
}

}  // namespace client
