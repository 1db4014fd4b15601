// Blob streams: one request frame, raw bytes, one reply frame, the end of the stream. Blob
// bytes go straight to disk as they arrive, hashed on the way; no size a device declares ever
// sizes an allocation, and an id only names a file once it is known to be 64 hex digits.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto/blake3.h"
#include "tools/test-anchor/anchor.h"
#include "tools/test-anchor/frames.h"

namespace test_anchor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

OJ ok_msg(std::uint64_t size) {
  OJ m = OJ::object();
  m["op"] = "ok";
  m["size"] = size;
  return m;
}

OJ err_msg(std::string_view text) {
  OJ m = OJ::object();
  m["op"] = "err";
  m["message"] = text;
  return m;
}

bool write_fd(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

asio::awaitable<void> Anchor::blob_reply(const Conn& c, Stream& s, const char* op,
                                         const std::string& id, std::uint64_t size, OJ msg,
                                         std::string result) {
  log_blob(c, op, id, size, result);
  (void)co_await write_frame(s, dump(msg));
}

void Anchor::log_blob(const Conn& c, const char* op, const std::string& id, std::uint64_t size,
                      const std::string& result) {
  OJ o = OJ::object();
  o["ev"] = "blob";
  o["conn"] = c.id;
  o["op"] = op;
  o["id"] = id;
  o["size"] = size;
  o["result"] = result;
  log(std::move(o));
}

asio::awaitable<void> Anchor::serve_blob(ConnPtr c, std::shared_ptr<Stream> s) {
  FrameRead f = co_await read_frame(*s);
  if (f.kind != FrameRead::frame) {
    if (f.kind != FrameRead::end) {
      OJ o = OJ::object();
      o["ev"] = "bad_frame";
      o["conn"] = c->id;
      o["error"] = f.kind == FrameRead::too_big ? "frame too big" : f.error;
      log(std::move(o));
    }
    (void)co_await s->finish();
    co_return;
  }
  auto req = parse(f.body);
  const std::string op = req ? get_string(*req, "op").value_or("") : "";
  OJ o = OJ::object();
  o["ev"] = "recv";
  o["conn"] = c->id;
  o["stream"] = s->id();
  o["op"] = op;
  o["raw"] = f.body;
  log(std::move(o));
  if (c->vanished) co_return;
  if (op == "put") {
    co_await blob_put(c, *s, *req);
  } else if (op == "get") {
    co_await blob_get(c, *s, *req);
  } else {
    (void)co_await write_frame(*s, dump(err_msg("operación desconocida")));
  }
  (void)co_await s->finish();
}

// Streams exactly `size` bytes of `s` into blobs/<id>.part, hashing them, and keeps the file
// as blobs/<id> when they hash to the id. Returns "ok" or the refusal's text; "" when the
// stream broke (no reply is possible then).
asio::awaitable<std::string> Anchor::receive_blob(Stream& s, const std::string& id,
                                                  std::uint64_t size) {
  const fs::path part = blob_dir() / (id + ".part");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) co_return "no se pudo guardar";
  auto hash = std::make_unique<crypto::Blake3>();  // 2 KiB of state: kept off the frame
  std::uint64_t got = 0;
  bool io_ok = true;
  bool read_ok = true;
  std::vector<std::uint8_t> buf(kChunk);
  // Reads one byte past the declared size at most, which is enough to tell a longer stream.
  while (got <= size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - got + 1));
    auto n = co_await s.read_some(std::span<std::uint8_t>(buf.data(), want));
    if (!n) {
      read_ok = false;
      break;
    }
    if (*n == 0) break;
    got += *n;
    if (got > size) break;
    hash->update(std::span<const std::uint8_t>(buf.data(), *n));
    io_ok = io_ok && write_fd(fd, buf.data(), *n);
  }
  io_ok = io_ok && ::fsync(fd) == 0;
  ::close(fd);
  std::string result = "ok";
  if (!read_ok) {
    result = "";
  } else if (got != size) {
    result = "tamaño distinto";
  } else if (hex(hash->finalize()) != id) {
    result = "blob dañado";
  } else if (!io_ok) {
    result = "no se pudo guardar";
  }
  std::error_code ec;
  if (result == "ok") {
    fs::rename(part, blob_dir() / id, ec);
    if (ec) result = "no se pudo guardar";
  }
  if (result != "ok") fs::remove(part, ec);
  co_return result;
}

asio::awaitable<void> Anchor::blob_put(ConnPtr c, Stream& s, const J& req) {
  const std::string id = get_string(req, "id").value_or("");
  const auto size = get_u64(req, "size");
  std::string result;
  if (faults_.on("blob-silent")) {
    log_blob(*c, "put", id, size.value_or(0), "silent");
    co_return;
  }
  if (faults_.on("blob-err")) {
    result = "prueba";
  } else if (!is_key_hex(id)) {
    result = "id no válido";
  } else if (!size) {
    result = "tamaño no válido";
  } else if (*size > kMaxBlob) {
    result = "demasiado grande";
  } else {
    result = co_await receive_blob(s, id, *size);
    if (result.empty()) {
      log_blob(*c, "put", id, *size, "stream broken");
      co_return;
    }
  }
  // Built before the co_await: g++ 12 mishandles a conditional's temporary inside one.
  OJ reply = result == "ok" ? ok_msg(*size) : err_msg(result);
  co_await blob_reply(*c, s, "put", id, size.value_or(0), std::move(reply), result);
}

asio::awaitable<void> Anchor::blob_get(ConnPtr c, Stream& s, const J& req) {
  const std::string id = get_string(req, "id").value_or("");
  auto reply = [&](OJ m, std::uint64_t size, const std::string& result) {
    return blob_reply(*c, s, "get", id, size, std::move(m), result);
  };
  if (faults_.on("blob-silent")) {
    log_blob(*c, "get", id, 0, "silent");
    co_return;
  }
  if (faults_.on("blob-hang")) {
    // As silent, but the stream stays open: the reader waits until it gives up.
    log_blob(*c, "get", id, 0, "hang");
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  if (faults_.on("blob-err")) {
    OJ msg = err_msg("prueba");
    co_await reply(std::move(msg), 0, "prueba");
    co_return;
  }
  if (!is_key_hex(id)) {
    OJ msg = err_msg("id no válido");
    co_await reply(std::move(msg), 0, "id no válido");
    co_return;
  }
  const fs::path path = blob_dir() / id;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    OJ msg = err_msg("no existe");
    co_await reply(std::move(msg), 0, "no existe");
    co_return;
  }
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) {
    ::close(fd);
    {
    OJ msg = err_msg("no existe");
    co_await reply(std::move(msg), 0, "no existe");
    co_return;
  }
  }
  OJ msg = ok_msg(size);
    co_await reply(std::move(msg), size, "ok");
  std::vector<std::uint8_t> buf(kChunk);
  bool first = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (first && faults_.on("blob-corrupt")) buf[0] ^= 1;
    first = false;
    if (!co_await s.write_all(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))))
      break;
  }
  ::close(fd);
  if (faults_.on("blob-extra-byte")) {
    const std::uint8_t extra = 0;
    (void)co_await s.write_all(std::span<const std::uint8_t>(&extra, 1));
  }
}

}  // namespace test_anchor
