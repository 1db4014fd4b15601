// fetch_bench: one 64 MiB attachment fetched from a test-anchor child over loopback QUIC, beside
// two baselines measured in the same run: a bare `get` of the same blob into memory over the
// same connection, and the bare processing (BLAKE3, decrypt_blob, write and flush) of the same
// bytes. Prints the times, the ratio to the sum of the baselines and the growth of the peak
// resident size during the fetch.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto/blake3.h"
#include "base/encoding.h"
#include "core/client/actions/fetch_attachment.h"
#include "core/client/codec.h"
#include "core/client/messaging/blob_crypto.h"
#include "core/client/messaging/send.h"
#include "core/client/session/quic_slots.h"
#include "core/client/session/session.h"
#include "core/client/session/testing/anchor_harness.h"
#include "core/client/testing/fixtures.h"
#include "core/wire/blob.h"
#include "core/wire/quic_stream.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace client::testing;
using Clock = std::chrono::steady_clock;

// The plaintext is 64 × 1024 × 1024 = 67,108,864 bytes, and the stored blob is the encrypted form
// of these.
constexpr std::size_t kSize = 64u * 1024 * 1024;

// ru_maxrss is a high-water mark in kilobytes on Linux. A difference of two readings shows only
// how far the fetch raised the peak above its earlier level.
long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Keeps the whole blob in memory, so the bare get pays no cost for hashing, decryption or disk.
struct MemorySink final : wire::ByteSink {
  base::Bytes bytes;
  asio::awaitable<base::Result<void>> write(std::span<const std::byte> buf) override {
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    bytes.insert(bytes.end(), p, p + buf.size());
    co_return base::Result<void>{};
  }
};

// Takes the connection of the live session, if there is one, and opens one bidirectional QUIC
// stream. It then fetches the blob id into memory; with no QUIC connection it fails with
// "offline".
asio::awaitable<base::Result<base::Bytes>> bare_get(std::shared_ptr<client::Client> c, std::string id) {
  std::shared_ptr<client::Connection> conn;
  if (auto live = c->session.get()) conn = live->connection;
  auto q = client::quic_of(conn);
  if (!q) co_return base::fail(base::Error("offline"));
  auto bi = co_await q->open_bi();
  if (!bi) co_return base::fail(std::move(bi).error());
  wire::QuicSendStream send(std::move(bi->send));
  wire::QuicRecvStream recv(std::move(bi->recv));
  MemorySink sink;
  auto got = co_await wire::get_blob(send, recv, id, sink);
  if (!got) co_return base::fail(std::move(got).error());
  co_return std::move(sink.bytes);
}

// Prints the reason and returns 1, so main can return it directly.
int fail(const std::string& what) {
  std::fprintf(stderr, "fetch_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  // VOKRA_DATA is set before the anchor and the clients are created, so everything they store goes
  // under the temporary root.
  const fs::path root = temp_folder("fetch-bench");
  ::setenv("VOKRA_DATA", (root / "data").c_str(), 1);
  int rc = 0;
  {
    AnchorProcess anchor;
    if (!anchor.ok()) return fail("test-anchor did not start");
    Runtime rt;
    auto a = enroll(anchor, root / "a", "ana", "admin");
    auto b = enroll(anchor, root / "b", "bea");
    if (!a.client || !b.client) return fail("enroll");
    // Both clients store the same key for channel "obra" at version 1, so b can decrypt what a
    // sends.
    const auto key = random_key();
    (void)put_key(*a.client, "obra", 1, key);
    (void)put_key(*b.client, "obra", 1, key);
    start_session(rt, a.client);
    start_session(rt, b.client);
    auto online = [](client::Client& c) {
      return client::connection_state(c) == client::ConnectionState::online;
    };
    if (!eventually([&] { return online(*a.client) && online(*b.client); }, 20s)) return fail("online");

    // mt19937_64 with seed 7 fills the file with the same pseudo-random bytes on every run.
    base::Bytes plain(kSize);
    std::mt19937_64 rng(7);
    for (auto& x : plain) x = std::uint8_t(rng());
    client::SendRequest req;
    req.channel = "obra";
    req.text = "bench";
    req.files.push_back({"big.bin", plain});
    auto msg = client::send_message(*a.client, req);
    if (!msg) return fail(msg.error().display());
    const auto b_db = b.folder / "vokra.db";
    // Waits up to 60 s for the message row to appear in b's own database.
    if (!eventually([&] { return sqlite(b_db, "SELECT count(*) FROM messages WHERE id='" + *msg + "'") == "1"; }, 60s))
      return fail("message did not arrive");
    // A null result means the anchor never logged a successful blob put within 120 s.
    if (anchor.wait_for([](const Json& j) {
          return j.value("ev", "") == "blob" && j.value("op", "") == "put" && j.value("result", "") == "ok";
        }, 120s).is_null())
      return fail("upload");
    // The file reference is read from b's stored message, the same reference that fetch_attachment
    // receives.
    auto files = model::FileRef::read_list(sqlite(b_db, "SELECT files FROM messages WHERE id='" + *msg + "'"));
    if (!files || files->empty()) return fail("files");
    const model::FileRef ref = (*files)[0];

    const long rss0 = peak_rss_kb();
    const auto t0 = Clock::now();
    // use_future plus get() blocks the main thread until the coroutine finishes on rt.io, so the
    // wall time covers the whole fetch.
    auto path = asio::co_spawn(rt.io, client::fetch_attachment(b.client, ref), asio::use_future).get();
    const auto t_fetch = Clock::now() - t0;
    const long rss1 = peak_rss_kb();
    if (!path) return fail(path.error().display());

    const auto t1 = Clock::now();
    // The bare get fetches the same blob id over the same session connection, right after the
    // fetch.
    auto blob = asio::co_spawn(rt.io, bare_get(b.client, ref.blob), asio::use_future).get();
    const auto t_get = Clock::now() - t1;
    if (!blob) return fail(blob.error().display());

    auto key_bytes = client::decode_base64(ref.key);
    std::array<std::uint8_t, 32> k{};
    // The decoded key is copied into a 32-byte array, so it is assumed to decode and to fit in 32
    // bytes.
    std::copy(key_bytes->begin(), key_bytes->end(), k.begin());
    const auto t2 = Clock::now();
    crypto::Blake3 h;
    h.update(*blob);
    // The blob id is the hex BLAKE3 of the stored bytes, so hashing the ciphertext and comparing
    // checks the bytes received.
    const bool same = base::hex_encode(h.finalize()) == ref.blob;
    auto out = client::decrypt_blob(k, *blob, ref.size);
    const fs::path copy = root / "bare.bin";
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool wrote = fd >= 0 && out;
    // Loops because write may write fewer bytes than asked. A zero or negative return stops the
    // loop and marks a failure.
    for (std::size_t off = 0; wrote && off < out->size();) {
      const ssize_t n = ::write(fd, out->data() + off, out->size() - off);
      if (n <= 0) wrote = false; else off += std::size_t(n);
    }
    // fsync is inside the timed span, so the baseline includes flushing to disk as the fetch
    // presumably does.
    wrote = wrote && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    const auto t_proc = Clock::now() - t2;
    if (!same || !wrote) return fail("bare processing");

    // The baseline is the sum of the two separate steps. For example, 200 ms of get plus 300 ms of
    // processing gives 500 ms, and a 600 ms fetch prints a ratio of 1.20.
    const double base = ms(t_get) + ms(t_proc);
    // Kilobytes become bytes here. For example, a rise of 131,072 KB is 134,217,728 bytes, which
    // is 128 MiB, about 2× the blob.
    const double growth = double(rss1 - rss0) * 1024.0;
    std::printf("blob: %zu bytes (plaintext %zu)\n", blob->size(), kSize);
    std::printf("fetch: %.1f ms\nbare get: %.1f ms\nbare processing: %.1f ms\n", ms(t_fetch),
                ms(t_get), ms(t_proc));
    std::printf("fetch / (get + processing): %.2f (target <= 1.5)\n", ms(t_fetch) / base);
    std::printf("peak RSS growth during fetch: %.1f MiB = %.2f x blob (target <= 2.5)\n",
                growth / 1048576.0, growth / double(blob->size()));
    stop_client(rt, *a.client);
    stop_client(rt, *b.client);
  }
  // The error_code overload reports a failed removal instead of throwing, so cleanup cannot change
  // the exit code.
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
