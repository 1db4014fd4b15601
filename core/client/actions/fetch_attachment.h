// Opening a received file: the plaintext copy in files/<blob>/<safe name>, made from this
// device's own sealed copy in outblobs/<blob> or from the blob the anchor keeps, checked
// against its id before it is decrypted, written under files/<blob>/.part, flushed and
// renamed into place, so a plaintext copy is either complete or absent.
//
// The FileRef comes from another member and the blob from the anchor, so neither is trusted:
// the blob id must be 64 lower-case hex digits before any path is formed, and the sizes are
// bounded before anything is read or reserved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/client/messaging/send.h"
#include "core/model/content.h"
#include "core/wire/stream.h"

namespace client {
class Client;

inline constexpr std::string_view kErrDamaged = "adjunto dañado";
inline constexpr std::string_view kErrTooLarge = "adjunto demasiado grande";
inline constexpr std::string_view kErrFileKey = "llave";
inline constexpr std::string_view kPartName = ".part";

// The two halves of one new stream to the anchor.
struct BlobStream {
  std::unique_ptr<wire::SendStream> send;
  std::unique_ptr<wire::RecvStream> recv;
};

// A live-session connection that is not a QUIC one (a test peer) offers its streams so.
class BlobStreamSource {
 public:
  virtual ~BlobStreamSource() = default;
  virtual boost::asio::awaitable<base::Result<BlobStream>> open_blob_stream() = 0;
};

// The length of the sealed blob of a plaintext of `size` bytes: each chunk of at most
// 1048576 bytes adds a 4-byte length, a 24-byte nonce and a 16-byte tag.
std::uint64_t sealed_blob_size(std::uint64_t size);

// The path of the plaintext copy. Errors: "adjunto dañado" (a blob id that is not 64
// lower-case hex digits, more bytes than the size allows, or a digest that differs),
// "adjunto demasiado grande", "base64", "llave", "offline", the stream and frame errors
// ("sin respuesta", "escribir marco", "leer marco", "marco demasiado grande (n)",
// "marco no válido"), the anchor's message, decrypt_blob's errors, file errors.
// Two calls for one attachment take turns, so the second finds the first one's file.
boost::asio::awaitable<base::Result<std::filesystem::path>> fetch_attachment(
    std::shared_ptr<Client> c, model::FileRef file);

}  // namespace client
