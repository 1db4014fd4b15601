// Blob streams: one new bidirectional stream per attachment upload or download. The device
// writes one request frame (BlobReq), for a put followed by exactly `size` raw bytes, finishes
// its direction and reads one reply frame (BlobResp); a get's raw bytes follow the reply.
//
// The raw bytes never sit in memory whole: put_blob copies them from a ByteSource and
// get_blob hands them to a ByteSink in pieces of at most 64 KiB. A put whose source ends before
// `size` bytes resets the stream instead of finishing it, so the anchor never stores a
// truncated blob. A get counts the bytes against the anchor's `size` (one byte is admitted when
// `size` is 0) and never allocates from that number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/result.h"
#include "core/wire/stream.h"

namespace wire {

inline constexpr std::size_t kBlobPiece = 64 * 1024;
// The application error code of a stream reset because what was sent is incomplete.
inline constexpr std::uint64_t kResetIncomplete = 1;

struct BlobReq {
  struct Put {
    std::string id;
    std::string channel;
    std::uint64_t size = 0;  // raw bytes that follow the frame

    static constexpr std::string_view kOp = "put";
    static constexpr std::string_view kJsonName = "Put";
    static constexpr auto json_fields() {
      return std::tuple{json::required("id", &Put::id), json::required("channel", &Put::channel),
                        json::required("size", &Put::size)};
    }
    bool operator==(const Put&) const = default;
  };
  struct Get {
    std::string id;

    static constexpr std::string_view kOp = "get";
    static constexpr std::string_view kJsonName = "Get";
    static constexpr auto json_fields() { return std::tuple{json::required("id", &Get::id)}; }
    bool operator==(const Get&) const = default;
  };

  std::variant<Put, Get> req;

  template <class T>
    requires std::is_constructible_v<std::variant<Put, Get>, T&&>
  BlobReq(T&& r) : req(std::forward<T>(r)) {}

  void serialize(std::string& out) const;
  std::string serialize() const;
};

// The anchor's reply. Unlike ServerMsg there is no fall-back: any other tag is an error.
struct BlobResp {
  struct Ok {
    std::uint64_t size = 0;  // for a get, the raw bytes that follow
    static constexpr std::string_view kOp = "ok";
    static constexpr std::string_view kJsonName = "Ok";
    static constexpr std::string_view kJsonVariantOf = "BlobResp";
    static constexpr auto json_fields() { return std::tuple{json::required("size", &Ok::size)}; }
    bool operator==(const Ok&) const = default;
  };
  struct Err {
    std::string message;
    static constexpr std::string_view kOp = "err";
    static constexpr std::string_view kJsonName = "Err";
    static constexpr std::string_view kJsonVariantOf = "BlobResp";
    static constexpr auto json_fields() {
      return std::tuple{json::required("message", &Err::message)};
    }
    bool operator==(const Err&) const = default;
  };

  using Variant = std::variant<Ok, Err>;
  Variant resp;

  BlobResp() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  BlobResp(T&& r) : resp(std::forward<T>(r)) {}

  // One whole reply body: the reply, then only whitespace.
  static base::Result<BlobResp> from_slice(std::span<const std::uint8_t> body);
  static base::Result<BlobResp> deserialize(json::Reader& r);

  std::string debug_text() const;
  std::string diag() const { return debug_text(); }

  bool operator==(const BlobResp&) const = default;
};

// Where a put's raw bytes come from: up to buf.size() bytes, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual asio::awaitable<base::Result<std::size_t>> read(std::span<std::byte> buf) = 0;
};

// Where a get's raw bytes go, in order, as they arrive.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual asio::awaitable<base::Result<void>> write(std::span<const std::byte> buf) = 0;
};

// Uploads `size` bytes of `source` as blob `id` of `channel`. Fails with "el ancla rechazó el
// adjunto: " + the anchor's message, "blob sin respuesta" when the anchor finishes without a
// reply, "blob más corto que su tamaño" (stream reset) when the source ends early, or the frame
// errors.
asio::awaitable<base::Result<void>> put_blob(SendStream& out, RecvStream& in, std::string_view id,
                                             std::string_view channel, std::uint64_t size,
                                             ByteSource& source);

// Downloads blob `id` into `sink`; returns the number of bytes received. Fails with the
// anchor's message as the whole text, "sin respuesta", "flujo más largo que el límite" when
// more bytes come than the anchor announced, or the frame errors.
asio::awaitable<base::Result<std::uint64_t>> get_blob(SendStream& out, RecvStream& in,
                                                      std::string_view id, ByteSink& sink);

}  // namespace wire
