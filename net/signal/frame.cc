/*
 * Builds the wire bytes of a RelayFrame and reads them back. encode_frame first picks the kind and
 * body length from the variant and checks the limit, and only then writes the header and body.
 * decode_frame runs parse_header and then parse_body over one buffer. It returns an empty optional
 * until the buffer holds the whole frame, and the decoded payload is a span into that buffer, so
 * the buffer must outlive the InFrame.
 */
#include "net/signal/frame.h"

namespace relay_signal {
namespace {

base::Error unknown_kind(unsigned kind) {
  return base::Error(std::string(kErrUnknownFrame) + " " + std::to_string(kind), base::ErrorKind::net);
}

}  // namespace

base::Result<std::vector<std::uint8_t>> encode_frame(const RelayFrame& f) {
  // Kind starts at 3 so that KeepAlive, matched by neither branch, encodes with length 0 as
  // "0300000000".
  std::uint8_t kind = 3;
  std::size_t length = 0;
  if (const auto* t = std::get_if<RelayFrame::Text>(&f.v)) {
    kind = 1;
    length = t->json.size();
  } else if (const auto* d = std::get_if<RelayFrame::Data>(&f.v)) {
    kind = 2;
    // The length counts the 8-byte channel too, so a data frame carries at most kMaxChannelData
    // (65528) bytes.
    length = kChannelBytes + d->bytes.size();
  }
  // The limit is checked before anything is written: a 65536-byte text encodes, a 65537-byte one
  // fails.
  if (length > kMaxFrameBody) {
    return base::fail(base::Error(std::string(kErrFrameTooBig), base::ErrorKind::net));
  }
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeader + length);
  out.push_back(kind);
  // Shifts 24, 16, 8 and 0 write the length big-endian, so 65536 becomes 00 01 00 00.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  if (const auto* t = std::get_if<RelayFrame::Text>(&f.v)) {
    out.insert(out.end(), t->json.begin(), t->json.end());
  } else if (const auto* d = std::get_if<RelayFrame::Data>(&f.v)) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(d->chan >> shift));
    out.insert(out.end(), d->bytes.begin(), d->bytes.end());
  }
  return out;
}

RelayFrame text_frame(const proto::ToRelay& msg) { return RelayFrame{RelayFrame::Text{msg.serialize()}}; }

base::Result<FrameHeader> parse_header(std::span<const std::uint8_t, kFrameHeader> h) {
  FrameHeader out;
  out.kind = h[0];
  out.length = std::uint32_t{h[1]} << 24 | std::uint32_t{h[2]} << 16 | std::uint32_t{h[3]} << 8 | h[4];
  if (out.length > kMaxFrameBody) {
    return base::fail(base::Error(std::string(kErrFrameTooBig) + " (" + std::to_string(out.length) + ")",
                                  base::ErrorKind::net));
  }
  return out;
}

base::Result<InFrame> parse_body(std::uint8_t kind, std::span<const std::uint8_t> body) {
  InFrame f;
  f.kind = kind;
  switch (kind) {
    case 1:
      f.payload = body;
      return f;
    case 2:
      // A kind-2 body too short for its channel is reported as unknown kind 2, not as a separate
      // error.
      if (body.size() < kChannelBytes) return base::fail(unknown_kind(2));
      // The first 8 bytes are folded into chan big-endian, for example 00..05 gives 5.
      for (std::size_t i = 0; i < kChannelBytes; ++i) f.chan = f.chan << 8 | body[i];
      f.payload = body.subspan(kChannelBytes);
      return f;
    case 3:
      return f;
    default:
      return base::fail(unknown_kind(kind));
  }
}

base::Result<std::optional<InFrame>> decode_frame(std::span<const std::uint8_t> input,
                                                  std::size_t& consumed) {
  consumed = 0;
  if (input.size() < kFrameHeader) return std::optional<InFrame>();
  auto header = parse_header(input.first<kFrameHeader>());
  if (!header) return base::fail(std::move(header).error());
  // The header was valid but the body is not all there yet, so the call returns nothing and
  // consumed stays 0.
  if (input.size() < kFrameHeader + header->length) return std::optional<InFrame>();
  auto body = parse_body(header->kind, input.subspan(kFrameHeader, header->length));
  if (!body) return base::fail(std::move(body).error());
  // consumed is set only once a whole frame has parsed, so on error or incomplete input it stays
  // 0.
  consumed = kFrameHeader + header->length;
  return std::optional<InFrame>(*body);
}

}  // namespace relay_signal
