#include "core/client/messaging/blob_crypto.h"

#include <sys/mman.h>

#include <cstdint>

#include "base/crypto/aead.h"
#include "base/crypto/blake3.h"

namespace client {

namespace {
std::string blob_ad(std::uint64_t index) {
  std::string ad(kBlobAdPrefix);
  ad += std::to_string(index);
  return ad;
}

constexpr std::size_t kLenBytes = 4;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// A blob buffer of `n` zero bytes. Faulting in hundreds of MiB of fresh memory page by page
// costs more than sealing it, so the buffer asks the kernel for huge pages (where the system
// allows them) before anything touches it.
base::Bytes fresh_buffer(std::size_t n) {
  base::Bytes b;
  b.reserve(n);
  const auto start = reinterpret_cast<std::uintptr_t>(b.data());
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + n) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  b.resize(n);
  return b;
}

// The plain size the chunk lengths of `blob` add up to, as far as they read; only a size
// hint, the checks stay with the decryption.
std::size_t plain_size_hint(std::span<const std::uint8_t> blob) {
  std::size_t total = 0;
  for (std::size_t pos = 0; blob.size() - pos >= kLenBytes;) {
    std::uint32_t len = 0;
    for (std::size_t i = 0; i < kLenBytes; ++i) len = (len << 8) | blob[pos + i];
    pos += kLenBytes;
    if (blob.size() - pos < len || len < crypto::kAeadOverhead) break;
    total += len - crypto::kAeadOverhead;
    pos += len;
  }
  return total;
}
}  // namespace

// Each chunk is sealed straight into its place in the blob and hashed while it is still in
// the cache: no chunk is copied, and the blob is read once more only by the caller.
base::Result<SealedBlob> encrypt_blob(std::span<const std::uint8_t, 32> key,
                                      std::span<const std::uint8_t> plain) {
  const std::size_t chunks = (plain.size() + kBlobChunk - 1) / kBlobChunk;
  SealedBlob out;
  out.bytes = fresh_buffer(plain.size() + chunks * (kLenBytes + crypto::kAeadOverhead));
  crypto::Blake3 hash;
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < chunks; ++index) {
    const std::size_t pos = index * kBlobChunk;
    const auto chunk = plain.subspan(pos, std::min(kBlobChunk, plain.size() - pos));
    const auto len = static_cast<std::uint32_t>(chunk.size() + crypto::kAeadOverhead);
    const auto record = std::span<std::uint8_t>(out.bytes).subspan(at, kLenBytes + len);
    for (std::size_t i = 0; i < kLenBytes; ++i) {
      record[i] = static_cast<std::uint8_t>(len >> (8 * (kLenBytes - 1 - i)));
    }
    const std::string ad = blob_ad(index);
    if (auto s = crypto::aead_seal_to(key, chunk, base::as_bytes(ad), record.subspan(kLenBytes)); !s)
      return base::fail(std::move(s).error());
    hash.update(record);
    at += record.size();
  }
  out.id = base::hex_encode(hash.finalize());
  return out;
}

base::Result<base::Bytes> decrypt_blob(std::span<const std::uint8_t, 32> key,
                                       std::span<const std::uint8_t> blob,
                                       std::uint64_t expected_size) {
  base::Bytes out = fresh_buffer(plain_size_hint(blob));
  std::size_t pos = 0, written = 0;
  for (std::uint64_t index = 0; pos < blob.size(); ++index) {
    if (blob.size() - pos < kLenBytes) return base::fail(base::Error(std::string(kErrBlobCut)));
    std::uint32_t len = 0;
    for (std::size_t i = 0; i < kLenBytes; ++i) len = (len << 8) | blob[pos + i];
    pos += kLenBytes;
    if (blob.size() - pos < len) return base::fail(base::Error(std::string(kErrBlobCut)));
    // A chunk too short to open is refused by aead_open_to before anything is written.
    const std::size_t plain_len = len >= crypto::kAeadOverhead ? len - crypto::kAeadOverhead : 0;
    const auto place = std::span<std::uint8_t>(out).subspan(written, plain_len);
    const std::string ad = blob_ad(index);
    if (auto o = crypto::aead_open_to(key, blob.subspan(pos, len), base::as_bytes(ad), place); !o)
      return base::fail(std::move(o).error());
    written += place.size();
    pos += len;
  }
  if (written != expected_size) return base::fail(base::Error(std::string(kErrBlobSize)));
  return out;
}

}  // namespace client
