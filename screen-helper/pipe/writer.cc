#include "screen-helper/pipe/writer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>


namespace helper_pipe {
namespace {

// writev takes at most IOV_MAX pieces a call; a longer list goes out in several calls.
constexpr int kMaxIov = 64;
static_assert(kMaxIov <= IOV_MAX);

}  // namespace

base::Result<void> Output::write_all(std::span<const Bytes> pieces, std::size_t done) {
  std::size_t index = 0;   // first piece not fully written
  std::size_t offset = 0;  // bytes of it already written
  // Advance past what went out; a short write resumes inside a piece.
  const auto advance = [&](std::size_t n) {
    while (index < pieces.size() && n >= pieces[index].size() - offset) {
      n -= pieces[index].size() - offset;
      ++index;
      offset = 0;
    }
    offset += n;
  };
  advance(done);
  iovec iov[kMaxIov];
  while (index < pieces.size()) {
    int count = 0;
    for (std::size_t i = index; i < pieces.size() && count < kMaxIov; ++i) {
      const std::size_t skip = i == index ? offset : 0;
      if (pieces[i].size() == skip) continue;
      iov[count++] = {const_cast<std::uint8_t*>(pieces[i].data()) + skip, pieces[i].size() - skip};
    }
    if (count == 0) break;
    const ssize_t n = ::writev(fd_, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::io("escribir la salida", errno));
    }
    advance(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> Output::write_record(std::uint8_t kind, std::span<const Bytes> parts) {
  std::uint32_t length = 0;
  for (const Bytes& p : parts) length += static_cast<std::uint32_t>(p.size());
  const std::array<std::uint8_t, kHeadSize> head = {
      kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  const auto lock = lock_whole();

  // Nearly every record leaves in one call: a video frame pays for no more than that call.
  std::size_t done = 0;
  if (parts.size() < kMaxIov) {
    iovec iov[kMaxIov];
    iov[0] = {const_cast<std::uint8_t*>(head.data()), kHeadSize};
    int count = 1;
    for (const Bytes& p : parts) {
      if (!p.empty()) iov[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
    }
    const ssize_t n = ::writev(fd_, iov, count);
    if (n == static_cast<ssize_t>(kHeadSize + length)) return {};
    if (n < 0 && errno != EINTR) return base::fail(base::Error::io("escribir la salida", errno));
    if (n > 0) done = static_cast<std::size_t>(n);
  }

  // The rest, resumable across short writes. Records carry a handful of parts; only a longer
  // list costs an allocation.
  constexpr std::size_t kInline = 8;
  Bytes inline_pieces[kInline];
  std::vector<Bytes> more;
  std::span<Bytes> pieces;
  if (parts.size() < kInline) {
    pieces = std::span<Bytes>(inline_pieces, parts.size() + 1);
  } else {
    more.resize(parts.size() + 1);
    pieces = more;
  }
  pieces[0] = head;
  std::copy(parts.begin(), parts.end(), pieces.begin() + 1);
  return write_all(pieces, done);
}

namespace {

// The head written into the payload's room; the whole record.
std::span<std::uint8_t> framed(std::uint8_t kind, FramedPayload& payload) {
  const std::span<std::uint8_t> record = payload.record();
  const auto length = static_cast<std::uint32_t>(payload.size());
  record[0] = kind;
  record[1] = static_cast<std::uint8_t>(length >> 24);
  record[2] = static_cast<std::uint8_t>(length >> 16);
  record[3] = static_cast<std::uint8_t>(length >> 8);
  record[4] = static_cast<std::uint8_t>(length);
  return record;
}

}  // namespace

std::unique_lock<std::mutex> Output::lock_whole() {
  std::unique_lock lock(mu_);
  whole_.wait(lock, [this] { return !cut_; });
  return lock;
}

base::Result<void> Output::write_from(std::span<const std::uint8_t> record, std::size_t done) {
  while (done < record.size()) {
    const ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::io("escribir la salida", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<void> Output::write_record(std::uint8_t kind, FramedPayload& payload) {
  const std::span<std::uint8_t> record = framed(kind, payload);
  const auto lock = lock_whole();
  return write_from(record, 0);
}

base::Result<std::size_t> Output::write_record_now(std::uint8_t kind, FramedPayload& payload) {
  const std::span<std::uint8_t> record = framed(kind, payload);
  const auto lock = lock_whole();
  while (nowait_) {
    iovec iov = {record.data(), record.size()};
    const ssize_t n = ::pwritev2(fd_, &iov, 1, -1, RWF_NOWAIT);
    if (n >= 0) {
      cut_ = static_cast<std::size_t>(n) < record.size();
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    // Not for this kind of output, or a kernel that does not know the flag.
    if (errno != EOPNOTSUPP && errno != EINVAL) {
      return base::fail(base::Error::io("escribir la salida", errno));
    }
    nowait_ = false;
  }
  if (!takes_without_waiting(record.size())) return std::size_t{0};
  auto written = write_from(record, 0);
  if (!written) return base::fail(written.error());
  return record.size();
}

base::Result<void> Output::finish_record(FramedPayload& payload, std::size_t done) {
  std::unique_lock lock(mu_);
  auto written = write_from(payload.record(), done);
  cut_ = false;
  lock.unlock();
  whole_.notify_all();
  return written;
}

base::Result<void> Output::write_line(std::string_view text) {
  static constexpr std::uint8_t kNewline = '\n';
  const Bytes pieces[] = {
      Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      Bytes(&kNewline, 1)};
  const auto lock = lock_whole();
  return write_all(pieces, 0);
}

Output& output() {
  static Output* out = new Output(1);
  return *out;
}

bool Output::takes_without_waiting(std::size_t bytes) const {
  // An empty pipe has all its pages free, so a write of at most its capacity never blocks;
  // with bytes still unread, their pages may be what leaves no room.
  const int capacity = ::fcntl(fd_, F_GETPIPE_SZ);
  if (capacity < 0 || bytes > static_cast<std::size_t>(capacity)) return false;
  int unread = 0;
  return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
}

}  // namespace helper_pipe
