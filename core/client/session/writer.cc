#include "core/client/session/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "core/client/events/append.h"
#include "core/client/log.h"
#include "core/client/session/hops.h"
#include "core/client/sql.h"
#include "core/wire/blob.h"
#include "core/wire/frame.h"

namespace client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::sync::run_blocking;

// On a thread of the blocking pool (the session's strand) a step runs where the writer stands:
// handing it to another thread of the same pool and back would add two thread switches to
// every push. Anywhere else it goes to the pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> store_step(F f) {
  if (base::sync::blocking_pool().get_executor().running_in_this_thread()) co_return f();
  co_return co_await run_blocking(std::move(f));
}

struct OwedBlob {
  std::string id;
  std::string channel;
};

// What the writer owes the anchor: the attachment files not yet uploaded and, once there are
// none, the next own events. Both are read under one hold of the store lock: an event is
// appended only after its attachments' rows, so a pushed event never names a file still to
// upload, and the common case costs one trip to the blocking pool.
struct Owed {
  std::vector<OwedBlob> blobs;
  std::vector<model::Event> events;
};

base::Result<Owed> owed(Client& c) {
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare_cached("SELECT id, channel FROM blob_out WHERE done=0");
  if (!st) return base::fail(std::move(st).error());
  Owed out;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(std::move(row).error());
    if (!*row) break;
    auto id = st->text(0);
    if (!id) return base::fail(std::move(id).error());
    auto channel = st->text(1);
    if (!channel) return base::fail(std::move(channel).error());
    out.blobs.push_back({std::move(*id), std::move(*channel)});
  }
  if (!out.blobs.empty()) return out;
  auto events = pending_own_events(c.db(), kPushBatch);
  if (!events) return base::fail(std::move(events).error());
  out.events = std::move(*events);
  return out;
}

base::Result<void> set_blob_done(Client& c, const std::string& id, std::int64_t done) {
  std::lock_guard lock(c.store_mutex());
  return run_sql(c.db(), "UPDATE blob_out SET done=? WHERE id=?", {done, std::string_view(id)});
}

// An open blob file, read piece by piece on the blocking pool.
class FileSource final : public wire::ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::byte> buf) override {
    co_return co_await run_blocking([fd = fd_, buf]() -> base::Result<std::size_t> {
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::fail(base::Error::io("leer adjunto", errno));
      }
    });
  }

 private:
  int fd_;
};

struct OpenedBlob {
  std::unique_ptr<FileSource> source;
  std::uint64_t size = 0;
};

// Nothing when the file is gone.
base::Result<std::optional<OpenedBlob>> open_blob(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<OpenedBlob>();
    return base::fail(base::Error::io("abrir adjunto " + path.string(), errno));
  }
  auto source = std::make_unique<FileSource>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::fail(base::Error::io("abrir adjunto " + path.string(), errno));
  return std::optional<OpenedBlob>(OpenedBlob{std::move(source), static_cast<std::uint64_t>(info.st_size)});
}

asio::awaitable<base::Result<void>> upload(Client& c, StreamOpener& conn, const OwedBlob& blob) {
  const auto path = c.folder() / "outblobs" / blob.id;
  auto opened = co_await store_step([&] { return open_blob(path); });
  if (!opened) co_return base::fail(std::move(opened).error());
  if (!*opened) {
    // A vanished file would fail every pass on every connection and hold back every own event
    // behind it; the anchor can never get those bytes, so the row is given up for good.
    logger()->warn("adjunto perdido: {}", blob.id);
    co_return co_await store_step([&] { return set_blob_done(c, blob.id, 2); });
  }
  auto stream = co_await conn.open_bi();
  if (!stream) co_return base::fail(std::move(stream).error());
  auto put = co_await wire::put_blob(*stream->send, *stream->recv, blob.id, blob.channel,
                                     (*opened)->size, *(*opened)->source);
  if (!put) co_return put;
  co_return co_await store_step([&] { return set_blob_done(c, blob.id, 1); });
}

// The awaited waits below may be cancelled when another wins; none of them takes anything.
asio::awaitable<void> wait_wake(Client& c) { co_await c.push_wake.wait(); }
asio::awaitable<void> wait_queue(SessionQueue& q) { co_await q.ready(); }
asio::awaitable<void> wait_until(asio::steady_timer& timer,
                                 std::chrono::steady_clock::time_point at) {
  timer.expires_at(at);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<base::Result<void>> run_writer(std::shared_ptr<PushFlag> push_in_flight,
                                               std::shared_ptr<Client> c,
                                               std::shared_ptr<StreamOpener> conn,
                                               wire::SendStream& control, SessionSender queue) {
  // The reader's acknowledgements and the commands' messages must not pile up for a writer
  // that is gone.
  struct CloseQueue {
    SessionQueue* q;
    ~CloseQueue() { q->close(); }
  } close_queue{queue.get()};

  Client& cl = *c;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks fall due every period from now; missed ones come back to back.
  auto next_ping = std::chrono::steady_clock::now();
  std::minstd_rand pick(std::random_device{}());

  for (;;) {
    if (!push_in_flight->get()) {
      // Events come only with no file left to upload, so each read after uploads looks again.
      std::vector<model::Event> events;
      for (;;) {
        auto owing = co_await store_step([&] { return owed(cl); });
        if (!owing) co_return base::fail(std::move(owing).error());
        mark_hop(cl, Hop::push_read);
        if (owing->blobs.empty()) {
          events = std::move(owing->events);
          break;
        }
        for (const auto& blob : owing->blobs) {
          auto ok = co_await upload(cl, *conn, blob);
          if (!ok) co_return ok;
        }
      }
      if (!events.empty()) {
        push_in_flight->exchange(true);
        const wire::ClientMsg push(wire::ClientMsg::Push{std::move(events)});
        auto sent = co_await wire::write_client_frame(control, push);
        if (!sent) co_return sent;
        mark_hop(cl, Hop::push_written);
      }
    }

    bool woken = cl.push_wake.try_wait();
    bool queued = queue->ready_now();
    bool ticked = std::chrono::steady_clock::now() >= next_ping;
    if (!woken && !queued && !ticked) {
      auto which = co_await (wait_wake(cl) || wait_queue(*queue) || wait_until(timer, next_ping));
      woken = which.index() == 0;
      if (woken) mark_hop(cl, Hop::writer_woken);
      queued = queue->ready_now();
      ticked = std::chrono::steady_clock::now() >= next_ping;
    }
    // Several ready at once: one at random, so that a busy queue starves neither the pushes
    // nor the pings.
    std::vector<int> ready;
    if (woken) ready.push_back(0);
    if (queued) ready.push_back(1);
    if (ticked) ready.push_back(2);
    if (ready.empty()) continue;
    const int chosen = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(pick)];
    // A wake not taken now is kept for the next wait.
    if (woken && chosen != 0) cl.push_wake.notify();

    if (chosen == 1) {
      auto msg = queue->try_receive();
      if (!msg) co_return base::Result<void>{};  // closed and empty
      auto sent = co_await wire::write_client_frame(control, *msg);
      if (!sent) co_return sent;
    } else if (chosen == 2) {
      next_ping += kPingPeriod;
      const wire::ClientMsg ping(wire::ClientMsg::Ping{base::now_ms()});
      auto sent = co_await wire::write_client_frame(control, ping);
      if (!sent) co_return sent;
    }
  }
}

asio::awaitable<void> writer_task(std::shared_ptr<PushFlag> push_in_flight,
                                  std::shared_ptr<Client> c, std::shared_ptr<StreamOpener> conn,
                                  std::unique_ptr<wire::SendStream> control,
                                  SessionSender queue) {
  try {
    auto result = co_await run_writer(std::move(push_in_flight), std::move(c), std::move(conn),
                                      *control, std::move(queue));
    if (!result) logger()->debug("escritor: {}", result.error().display());
  } catch (const std::exception&) {
    // Aborted by the session (the waits throw when cancelled): nothing to report.
  }
}

}  // namespace client
