/*
 * Runs the device side of a blob stream. BlobReq is written as a tagged JSON frame, and BlobResp
 * is read back through a tagged reader that has no fall-back alternative. put_blob and get_blob
 * each write the request frame first. put_blob then streams the raw bytes and finishes its
 * direction before awaiting the reply. get_blob finishes straight after the request, reads the
 * reply and then counts the raw bytes behind it. Raw bytes always pass through one buffer of at
 * most kBlobPiece bytes, so memory does not grow with the blob.
 */
#include "core/wire/blob.h"

#include <algorithm>
#include <vector>

#include "base/json/tagged.h"
#include "core/wire/frame.h"
#include "core/wire/texts.h"

namespace wire {

// Appends to `out` rather than replacing it, because the writer is bound to `out`; the frame
// encoder relies on this to write the body after its length placeholder.
void BlobReq::serialize(std::string& out) const {
  json::Writer w(out);
  std::visit([&](const auto& r) { json::write_tagged(w, r); }, req);
}

std::string BlobReq::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

namespace {
struct BlobRespPolicy {
  using Variant = BlobResp::Variant;
  static constexpr std::string_view kEnumText = "internally tagged enum BlobResp";
  // Alternative indexes run from 0 to size minus 1. With Ok at 0 and Err at 1, the value 2 matches
  // neither, so an unmatched tag has nowhere to fall back to.
  static constexpr std::size_t kUnknown = std::variant_size_v<Variant>;  // none: an error
};
}  // namespace

base::Result<BlobResp> BlobResp::deserialize(json::Reader& r) {
  auto v = json::TaggedReader<BlobRespPolicy>::read(r);
  if (!v) return base::fail(std::move(v).error());
  return BlobResp(std::move(*v));
}

base::Result<BlobResp> BlobResp::from_slice(std::span<const std::uint8_t> body) {
  // This is the path read_blob_reply takes, so an error from here reaches put_blob and get_blob
  // wrapped as an invalid frame.
  auto v = json::TaggedReader<BlobRespPolicy>::read_whole(body);
  if (!v) return base::fail(std::move(v).error());
  return BlobResp(std::move(*v));
}

std::string BlobResp::debug_text() const {
  return std::visit([](const auto& m) { return json::diag_text(m); }, resp);
}

asio::awaitable<base::Result<void>> put_blob(SendStream& out, RecvStream& in, std::string_view id,
                                             std::string_view channel, std::uint64_t size,
                                             ByteSource& source) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  const BlobReq req = BlobReq::Put{std::string(id), std::string(channel), size};
  auto sent = co_await write_blob_request(out, req);
  if (!sent) co_return base::fail(std::move(sent).error());

  // Sized to the smaller of size and kBlobPiece. A 5-byte put allocates 5 bytes and a 1 MiB put
  // allocates 64 KiB. A zero-size put allocates nothing and skips the loop.
  std::vector<std::byte> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kBlobPiece)));
  for (std::uint64_t left = size; left > 0;) {
    // Never asks the source for bytes past `size`; a size of 70000 asks for 65536 and then 4464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    auto n = co_await source.read(std::span(piece).first(want));
    // A nonzero read shorter than want just loops again. A read of 0 while bytes are still owed
    // means the source ended early.
    if (!n || *n == 0) {
      // Finishing now would hand the anchor a shorter blob as if it were whole.
      out.reset(kResetIncomplete);
      if (!n) co_return base::fail(std::move(n).error());
      co_return base::fail(base::Error(std::string(text::kSourceShort)));
    }
    // Writes only the *n bytes actually read, which may be fewer than want.
    auto w = co_await out.write_all(std::span(piece).first(*n));
    if (!w) co_return base::fail(std::move(w).error());
    left -= *n;
  }
  // The device's direction must end before the reply is read, since the scripted anchor in the
  // tests replies only once its read loop sees that end.
  if (auto f = co_await out.finish(); !f) co_return base::fail(std::move(f).error());

  auto reply = co_await read_blob_reply(in);
  if (!reply) co_return base::fail(std::move(reply).error());
  // An empty optional means the reply stream ended cleanly before any length prefix.
  if (!*reply) co_return base::fail(base::Error(std::string(text::kPutNoReply)));
  if (const auto* err = std::get_if<BlobResp::Err>(&(*reply)->resp)) {
    // Any other alternative is Ok, and a put counts it as success without looking at its size.
    co_return base::fail(base::Error(std::string(text::kPutRefused) + err->message));
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::uint64_t>> get_blob(SendStream& out, RecvStream& in,
                                                      std::string_view id, ByteSink& sink) {
  const BlobReq req = BlobReq::Get{std::string(id)};
  auto sent = co_await write_blob_request(out, req);
  if (!sent) co_return base::fail(std::move(sent).error());
  // A get carries no raw bytes from the device, so its direction ends right after the request.
  if (auto f = co_await out.finish(); !f) co_return base::fail(std::move(f).error());

  auto reply = co_await read_blob_reply(in);
  if (!reply) co_return base::fail(std::move(reply).error());
  if (!*reply) co_return base::fail(base::Error(std::string(text::kGetNoReply)));
  if (const auto* err = std::get_if<BlobResp::Err>(&(*reply)->resp)) {
    co_return base::fail(base::Error(err->message));
  }
  // One byte more than announced is still admitted when the anchor says 0.
  const std::uint64_t limit = std::max<std::uint64_t>(std::get<BlobResp::Ok>((*reply)->resp).size, 1);
  std::vector<std::byte> piece(kBlobPiece);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await in.read_some(piece);
    if (!n) co_return base::fail(std::move(n).error());
    // A read of 0 is the end of the stream; fewer bytes than announced is not an error, and total
    // is returned as it stands.
    if (*n == 0) break;
    total += *n;
    // The limit is checked before the sink write, so the chunk that crosses it never reaches the
    // sink, although earlier chunks already have.
    if (total > limit) co_return base::fail(base::Error(std::string(text::kGetTooLong)));
    if (auto w = co_await sink.write(std::span(piece).first(*n)); !w) {
      co_return base::fail(std::move(w).error());
    }
  }
  co_return total;
}

}  // namespace wire
