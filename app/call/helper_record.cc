#include "app/call/helper_record.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace call {

namespace {

constexpr std::size_t kHeadSize = 5;

base::Error read_failed(int err) { return base::Error::io("leer del ayudante", err); }
base::Error cut_short() { return base::Error("registro cortado", base::ErrorKind::io); }

}  // namespace

base::Result<std::size_t> HelperReader::fill() {
  for (;;) {
    const ssize_t got = ::read(fd_, buf_.get() + end_, kBufferSize - end_);
    if (got >= 0) {
      end_ += static_cast<std::size_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) return base::fail(read_failed(errno));
  }
}

base::Result<bool> HelperReader::hold(std::size_t want) {
  if (begin_ + want > kBufferSize) {
    // Only the record begun at the end moves; it is seldom more than one frame.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < want) {
    auto got = fill();
    if (!got) return base::fail(got.error());
    if (*got == 0) return false;
  }
  return true;
}

base::Result<std::optional<RecordView>> HelperReader::next() {
  // Everything handed out: the next read may use the whole buffer.
  if (begin_ == end_) begin_ = end_ = 0;
  if (!large_.empty()) std::string().swap(large_);  // up to 16 MiB, not kept for the rare next one
  auto whole = hold(kHeadSize);
  if (!whole) return base::fail(whole.error());
  if (!*whole) return std::optional<RecordView>();
  const auto* head = reinterpret_cast<const std::uint8_t*>(buf_.get() + begin_);
  std::uint32_t len = 0;
  for (int i = 1; i < 5; ++i) len = (len << 8) | head[i];
  if (len > kMaxRecordPayload) return base::fail(base::Error("registro grande", base::ErrorKind::io));
  RecordView rec{head[0], {}};

  if (kHeadSize + len <= kBufferSize) {
    whole = hold(kHeadSize + len);
    if (!whole) return base::fail(whole.error());
    if (!*whole) return base::fail(cut_short());
    rec.payload = std::string_view(buf_.get() + begin_ + kHeadSize, len);
    begin_ += kHeadSize + len;
    return std::optional<RecordView>(rec);
  }

  // Longer than the buffer: what it holds of the payload, then the rest read straight in,
  // never past the record's end.
  // The string grows only as bytes come: a head that claims more than follows costs no
  // zeroed megabytes.
  begin_ += kHeadSize;
  large_.reserve(len);
  large_.assign(buf_.get() + begin_, std::min<std::size_t>(end_ - begin_, len));
  begin_ = end_ = 0;
  while (large_.size() < len) {
    const std::size_t had = large_.size();
    ssize_t n = 0;
    int err = 0;
    large_.resize_and_overwrite(len, [&](char* p, std::size_t) {
      do {
        n = ::read(fd_, p + had, len - had);
      } while (n < 0 && errno == EINTR);
      err = errno;
      return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) return base::fail(read_failed(err));
    if (n == 0) return base::fail(cut_short());
  }
  rec.payload = large_;
  return std::optional<RecordView>(rec);
}

base::Result<std::optional<HelperRecord>> read_helper_record(HelperReader& reader) {
  auto view = reader.next();
  if (!view) return base::fail(view.error());
  if (!*view) return std::optional<HelperRecord>();
  return std::optional<HelperRecord>(HelperRecord{(*view)->kind, std::string((*view)->payload)});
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
