#include "app/call/helper_record.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace call {

base::Result<std::size_t> HelperReader::read_some(std::string& out, std::size_t n, std::size_t refill) {
  if (begin_ == end_ && n >= kDirectRead) {
    // The rest of a large payload goes from the pipe straight into the record, a copy less;
    // never more than `n`, so nothing of the next record is taken.
    ssize_t got = 0;
    const std::size_t had = out.size();
    out.resize_and_overwrite(had + n, [&](char* p, std::size_t) {
      do {
        got = ::read(fd_, p + had, n);
      } while (got < 0 && errno == EINTR);
      return had + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) return base::fail(base::Error::io("leer del ayudante", errno));
    return static_cast<std::size_t>(got);
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
    for (;;) {
      const ssize_t got = ::read(fd_, buf_.get(), std::min(refill, kBufferSize));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::fail(base::Error::io("leer del ayudante", errno));
      end_ = static_cast<std::size_t>(got);
      break;
    }
    if (end_ == 0) return std::size_t{0};
  }
  const std::size_t take = std::min(n, end_ - begin_);
  out.append(buf_.get() + begin_, take);
  begin_ += take;
  return take;
}

namespace {

// Fills `out` to `want` bytes; false when the output ended first.
base::Result<bool> read_exactly(HelperReader& r, std::string& out, std::size_t want,
                                std::size_t refill = HelperReader::kBufferSize) {
  while (out.size() < want) {
    auto n = r.read_some(out, want - out.size(), refill);
    if (!n) return base::fail(n.error());
    if (*n == 0) return false;
  }
  return true;
}

}  // namespace

base::Result<std::optional<HelperRecord>> read_helper_record(HelperReader& reader) {
  std::string head;
  auto whole = read_exactly(reader, head, 5, HelperReader::kHeadRefill);
  if (!whole) return base::fail(whole.error());
  if (!*whole) return std::optional<HelperRecord>();
  std::uint32_t len = 0;
  for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<std::uint8_t>(head[i]);
  if (len > kMaxRecordPayload) return base::fail(base::Error("registro grande", base::ErrorKind::io));
  HelperRecord rec;
  rec.kind = static_cast<std::uint8_t>(head[0]);
  rec.payload.reserve(len);
  whole = read_exactly(reader, rec.payload, len);
  if (!whole) return base::fail(whole.error());
  if (!*whole) return base::fail(base::Error("registro cortado", base::ErrorKind::io));
  return std::optional<HelperRecord>(std::move(rec));
}

std::string encode_record(std::uint8_t kind, std::initializer_list<std::string_view> pieces) {
  std::size_t n = 0;
  for (auto p : pieces) n += p.size();
  std::string out;
  out.reserve(5 + n);
  out += static_cast<char>(kind);
  const auto len = static_cast<std::uint32_t>(n);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xFF);
  for (auto p : pieces) out += p;
  return out;
}

}  // namespace call
