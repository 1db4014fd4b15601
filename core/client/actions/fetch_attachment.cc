/*
 * Brings a message attachment to a local file. A lock per attachment keeps concurrent fetches
 * apart, and a final file that already exists is returned at once. Otherwise the sealed blob is
 * read from the own outgoing copy or streamed from the anchor, decrypted with the file key and
 * written atomically. BoundedBlob receives the stream, caps it at the size the announced plaintext
 * can seal to, and hashes it so the bytes can be checked against the blob id. Blocking file work
 * runs through run_blocking, away from the coroutine.
 */
#include "core/client/actions/fetch_attachment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/crypto/blake3.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/sync/blocking.h"
#include "base/sync/notify.h"
#include "core/client/client.h"
#include "core/client/codec.h"
#include "core/client/messaging/blob_crypto.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/send.h"
#include "core/client/names.h"
#include "core/client/session/quic_slots.h"
#include "core/wire/blob.h"
#include "core/wire/quic_stream.h"

namespace client {
namespace {

namespace stdfs = std::filesystem;

base::Error error(std::string_view text) { return base::Error(std::string(text)); }

// One download per attachment at a time: they would all write the same ".part". Held across
// awaits, so it is an asynchronous lock; entries go away with their last holder or waiter.
class AttachmentLocks {
 public:
  // One entry per attachment key: `held`, guarded by `mu`, is the lock itself, and `freed` wakes
  // the waiters.
  struct Entry {
    std::mutex mu;
    bool held = false;
    base::sync::Notify freed;
  };

  class Held {
   public:
    explicit Held(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    Held(Held&&) = default;
    ~Held() {
      // A moved-from Held has no entry and releases nothing.
      if (!e_) return;
      {
        std::lock_guard lock(e_->mu);
        e_->held = false;
      }
      // Notifies after the mutex is released. A woken waiter rechecks `held` in acquire's loop,
      // because another waiter may have taken it first.
      e_->freed.notify();
    }

   private:
    std::shared_ptr<Entry> e_;
  };

  boost::asio::awaitable<Held> acquire(const std::string& key) {
    // This shared_ptr keeps the entry alive while waiting, so the map's weak reference does not
    // expire under a waiter.
    auto e = entry(key);
    for (;;) {
      {
        std::lock_guard lock(e->mu);
        if (!e->held) {
          e->held = true;
          break;
        }
      }
      co_await e->freed.wait();
    }
    co_return Held(std::move(e));
  }

 private:
  std::shared_ptr<Entry> entry(const std::string& key) {
    std::lock_guard lock(mu_);
    // Expired entries are swept on each lookup, so the map keeps only keys that someone holds or
    // waits on, plus the current one.
    std::erase_if(entries_, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = entries_[key];
    auto e = slot.lock();
    if (!e) {
      e = std::make_shared<Entry>();
      slot = e;
    }
    return e;
  }

  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Entry>> entries_;
};

AttachmentLocks& attachment_locks() {
  static AttachmentLocks locks;
  return locks;
}

// Keeps the blob as it arrives, hashing it on the way, and refuses to hold more than a
// plaintext of the announced size can need: the anchor's own size is not ours to trust.
// Pieces of 1 MiB are filled in turn and joined once at the exact length received, so no
// buffer is sized from a peer's number and no growing buffer is copied over and over.
class BoundedBlob final : public wire::ByteSink {
 public:
  explicit BoundedBlob(std::uint64_t limit) : limit_(limit) {}
  boost::asio::awaitable<base::Result<void>> write(std::span<const std::byte> buf) override {
    // Written as limit minus total so it cannot overflow. total never exceeds limit, so the
    // subtraction never wraps.
    if (buf.size() > limit_ - total_) co_return base::fail(error(kErrDamaged));
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
    hash_.update(data);
    total_ += data.size();
    while (!data.empty()) {
      // A new piece starts when there is none or the last is full, and reserve makes each piece
      // one allocation.
      if (pieces_.empty() || pieces_.back().size() == kPiece) {
        pieces_.emplace_back();
        pieces_.back().reserve(kPiece);
      }
      auto& last = pieces_.back();
      const std::size_t n = std::min(data.size(), kPiece - last.size());
      last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
    }
    co_return base::Result<void>{};
  }
  std::string digest_hex() const { return base::hex_encode(hash_.finalize()); }
  base::Bytes take() {
    base::Bytes out;
    out.reserve(static_cast<std::size_t>(total_));
    for (auto& p : pieces_) {
      out.insert(out.end(), p.begin(), p.end());
      // Each piece is freed as soon as it is copied, so peak memory stays near one full copy plus
      // one piece.
      base::Bytes().swap(p);
    }
    pieces_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kPiece = 1048576;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  std::vector<base::Bytes> pieces_;
  crypto::Blake3 hash_;
};

base::Result<base::Bytes> read_whole(const stdfs::path& path) {
  // Reads until end of file in 64 KiB steps and retries reads interrupted by a signal. The
  // descriptor is closed on every return after a successful open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::io("abrir " + path.string(), errno));
  base::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::fail(base::Error::io("leer " + path.string(), err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

bool present(const stdfs::path& p) {
  struct stat st {};
  // lstat, so a symbolic link counts as present without being followed.
  return ::lstat(p.c_str(), &st) == 0;
}

boost::asio::awaitable<base::Result<BlobStream>> open_stream(const std::shared_ptr<Connection>& conn) {
  // A QUIC connection gives a fresh bidirectional stream. Any other connection must offer
  // BlobStreamSource, or the fetch reports offline.
  if (auto q = quic_of(conn)) {
    auto bi = co_await q->open_bi();
    if (!bi) co_return base::fail(std::move(bi).error());
    co_return BlobStream{std::make_unique<wire::QuicSendStream>(std::move(bi->send)),
                         std::make_unique<wire::QuicRecvStream>(std::move(bi->recv))};
  }
  if (auto* other = dynamic_cast<BlobStreamSource*>(conn.get())) {
    co_return co_await other->open_blob_stream();
  }
  co_return base::fail(error(kErrOffline));
}

// The anchor's copy, checked against its id.
boost::asio::awaitable<base::Result<base::Bytes>> download(Client& c, const std::string& id,
                                                           std::uint64_t plain_size) {
  std::shared_ptr<Connection> conn;
  if (auto live = c.session.get()) conn = live->connection;
  if (!conn) co_return base::fail(error(kErrOffline));
  auto stream = co_await open_stream(conn);
  // The connection handle is dropped once the stream is open, so the transfer does not hold it.
  conn.reset();
  if (!stream) co_return base::fail(std::move(stream).error());
  // The cap is the sealed size of the announced plaintext, at least 1: for size 0 the sealed size
  // is 0.
  BoundedBlob blob(std::max<std::uint64_t>(sealed_blob_size(plain_size), 1));
  auto got = co_await wire::get_blob(*stream->send, *stream->recv, id, blob);
  stream->send.reset();
  stream->recv.reset();
  if (!got) co_return base::fail(std::move(got).error());
  // The id must equal the hex BLAKE3 of the bytes received, so any other content is reported as
  // damaged.
  if (blob.digest_hex() != id) co_return base::fail(error(kErrDamaged));
  co_return blob.take();
}

}  // namespace

std::uint64_t sealed_blob_size(std::uint64_t size) {
  // Each started chunk of kBlobChunk adds 44 bytes. A size one byte over a chunk makes 2 chunks
  // and 88 extra bytes, and size 0 adds nothing.
  const std::uint64_t chunks = (size + kBlobChunk - 1) / kBlobChunk;
  return size + 44 * chunks;
}

boost::asio::awaitable<base::Result<stdfs::path>> fetch_attachment(std::shared_ptr<Client> c,
                                                                    model::FileRef file) {
  // The id names folders below; anything but a digest could climb out of them.
  if (!is_blob_id(file.blob)) co_return base::fail(error(kErrDamaged));
  const stdfs::path folder = c->folder() / kFilesDir / file.blob;
  const stdfs::path final_path = folder / safe_file_name(file.name);

  // Keyed by client folder plus blob id, so two file names for the same blob share one lock, as
  // they share the folder's ".part" file.
  auto held = co_await attachment_locks().acquire((c->folder() / file.blob).string());
  // Checked under the lock, so a fetch that waited finds the file its predecessor wrote and
  // returns it.
  if (co_await base::sync::run_blocking([&] { return present(final_path); })) co_return final_path;

  // The size limit applies only after the existing-file check, so a file fetched earlier is
  // returned whatever its size.
  if (file.size > kMaxAttachment) co_return base::fail(error(kErrTooLarge));
  auto key_bytes = decode_base64(file.key);
  if (!key_bytes) co_return base::fail(std::move(key_bytes).error());
  // The file key must be exactly 32 bytes.
  if (key_bytes->size() != 32) co_return base::fail(error(kErrFileKey));
  std::array<std::uint8_t, 32> key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());

  const stdfs::path own = c->folder() / kOutblobsDir / file.blob;
  auto local = co_await base::sync::run_blocking(
      [&]() -> std::optional<base::Result<base::Bytes>> {
        // The own outgoing copy, when present, saves a download.
        if (!present(own)) return std::nullopt;
        return read_whole(own);
      });
  base::Bytes blob;
  if (local) {
    // A read error on an existing own copy fails the fetch; there is no fallback to the anchor.
    if (!*local) co_return base::fail(std::move(*local).error());
    blob = std::move(**local);
  } else {
    auto fetched = co_await download(*c, file.blob, file.size);
    if (!fetched) co_return base::fail(std::move(fetched).error());
    blob = std::move(*fetched);
  }

  auto written = co_await base::sync::run_blocking([&]() -> base::Result<void> {
    auto plain = decrypt_blob(key, blob, file.size);
    if (!plain) return base::fail(std::move(plain).error());
    // The sealed blob is freed once decrypted, so only the plaintext stays in memory during the
    // write.
    base::Bytes().swap(blob);
    if (auto made = base::fs::create_private_dirs(folder); !made) return made;
    // The write goes through the folder's ".part" file with mode 0600.
    return base::fs::write_file_atomic(final_path, folder / kPartName, base::as_text(*plain), 0600);
  });
  // Both key copies are wiped once decryption and writing are done, before the result is checked.
  sodium_memzero(key.data(), key.size());
  sodium_memzero(key_bytes->data(), key_bytes->size());
  if (!written) co_return base::fail(std::move(written).error());
  co_return final_path;
}

}  // namespace client
