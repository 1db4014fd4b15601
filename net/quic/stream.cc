/*
 * SendStream and RecvStream are handles onto one shared StreamState, and every access to it
 * happens under the connection's mutex (ConnImpl::mu). A write copies bytes into the stream's
 * chunk queue and counts them in the connection-wide unacked total. It then marks the stream ready
 * and flushes, and when the buffer is full it enlists on space_n and waits. A read drains rchunks
 * from rpos, reports the bytes consumed to the connection and waits on recv_n when nothing is
 * buffered. Destroying or move-assigning a handle calls release(): the send half queues a FIN
 * unless the send side already ended, and the recv half stops reading unless the end was reached.
 */
#include "net/quic/stream.h"

#include <algorithm>
#include <cstring>

#include "net/quic/conn_impl.h"
#include "net/quic/errors.h"

namespace quic {

namespace {

// The error a closed connection gives its streams.
std::optional<base::Error> conn_error_locked(ConnImpl& c) {
  // The caller holds c.mu. Once close_info is set, every stream operation that consults this fails
  // with the connection's own error.
  if (c.close_info) return c.close_info->error();
  return std::nullopt;
}

}  // namespace

// --- SendStream -------------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> s)
    : conn_(std::move(conn)), state_(std::move(s)) {}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  // Without this guard, self-assignment would release, and so finish or stop, the very stream
  // being kept.
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

// The lock sits in an inner scope because the mutex lives in ConnImpl, reached through conn_. It
// must be unlocked before conn_.reset() can drop the last reference to the connection.
void SendStream::release() {
  if (!state_) return;
  {
    ConnImpl& c = *conn_->impl();
    std::lock_guard lock(c.mu);
    // A FIN is queued only if nothing has ended the send side yet. Flushing lets it go out with no
    // further call on the stream.
    if (!state_->fin_wanted && !state_->send_done && !state_->closed) {
      state_->fin_wanted = true;
      c.mark_ready_locked(state_.get());
      c.flush_locked();
    }
  }
  state_.reset();
  conn_.reset();
}

// A default-constructed or moved-from handle reports -1.
std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<base::Result<void>> SendStream::write(std::span<const std::uint8_t> bytes) {
  ConnImpl& c = *conn_->impl();
  StreamState& s = *state_;
  while (!bytes.empty()) {
    // Writing in pieces bounds each reservation, so a cancelled wait loses only the piece not yet
    // queued.
    const std::size_t piece = std::min(bytes.size(), kWritePiece);
    for (;;) {
      std::optional<WaitList::Ticket> ticket;
      {
        std::lock_guard lock(c.mu);
        if (auto e = conn_error_locked(c)) co_return base::fail(std::move(*e));
        if (s.stopped_by_peer) co_return base::fail(net_error(std::string(kErrStreamStopped)));
        if (s.send_done || s.fin_wanted || s.closed) co_return base::fail(net_error(std::string(kErrClosedLocally)));
        // With nothing unacked any piece is taken, even one larger than kSendBufferMax. Otherwise
        // the piece must fit under the cap, so with room for 10 more bytes a 20-byte piece waits.
        if (c.unacked == 0 || c.unacked + piece <= kSendBufferMax) {
          s.chunks.emplace_back(bytes.begin(), bytes.begin() + piece);
          s.written += piece;
          c.unacked += piece;
          c.mark_ready_locked(&s);
          c.flush_locked();
          break;
        }
        // Enlisting happens in the same critical section that found no room. A notify_all() that
        // runs between the unlock and the wait still reaches this ticket.
        ticket.emplace(c.space_n.enlist());
      }
      // A wake does not promise room, so the loop re-checks every condition before queuing.
      if (!co_await ticket->wait()) co_return base::fail(cancelled_error());
    }
    bytes = bytes.subspan(piece);
  }
  co_return base::Result<void>{};
}

// The lock is held for the whole call. A repeated finish() after fin_wanted succeeds without
// queuing a second FIN.
asio::awaitable<base::Result<void>> SendStream::finish() {
  ConnImpl& c = *conn_->impl();
  std::lock_guard lock(c.mu);
  if (auto e = conn_error_locked(c)) co_return base::fail(std::move(*e));
  if (state_->stopped_by_peer) co_return base::fail(net_error(std::string(kErrStreamStopped)));
  if (state_->send_done) co_return base::fail(net_error(std::string(kErrClosedLocally)));
  if (!state_->fin_wanted) {
    state_->fin_wanted = true;
    c.mark_ready_locked(state_.get());
    c.flush_locked();
  }
  co_return base::Result<void>{};
}

// Setting send_done makes later write() and finish() fail and stops release() from queuing a FIN.
// ngtcp2 is told only while the connection still exists.
void SendStream::reset(std::uint64_t code) {
  if (!state_) return;
  ConnImpl& c = *conn_->impl();
  std::lock_guard lock(c.mu);
  if (state_->send_done || state_->closed) return;
  state_->send_done = true;
  if (c.conn && c.state != ConnImpl::State::gone)
    ngtcp2_conn_shutdown_stream_write(c.conn, state_->id, code);
  c.drop_unacked_locked(state_.get());
  c.flush_locked();
}

void SendStream::set_priority(int priority) {
  if (!state_) return;
  ConnImpl& c = *conn_->impl();
  std::lock_guard lock(c.mu);
  // The stream is taken out of the ready set and put back after the change, so the ready set
  // places it by its new priority. A stream that was not ready stays out.
  const bool was = state_->in_ready;
  c.unready_locked(state_.get());
  state_->priority = priority;
  if (was) c.mark_ready_locked(state_.get());
}

// --- RecvStream -------------------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> s)
    : conn_(std::move(conn)), state_(std::move(s)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

// The lambda drops the lock before stop() runs, because stop() takes the same non-recursive
// std::mutex itself.
void RecvStream::release() {
  if (!state_) return;
  const bool at_end = [&] {
    std::lock_guard lock(conn_->impl()->mu);
    return state_->fin_received && state_->rbuffered == 0;
  }();
  // stop(0) runs when unread bytes or a missing FIN remain.
  if (!at_end) stop(0);
  state_.reset();
  conn_.reset();
}

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<base::Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  ConnImpl& c = *conn_->impl();
  StreamState& s = *state_;
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      // Buffered bytes are handed out before the reset, end and connection checks. Data that
      // arrived before a reset or close is therefore still readable.
      if (s.rbuffered > 0 && !buf.empty()) {
        std::size_t got = 0;
        while (got < buf.size() && !s.rchunks.empty()) {
          auto& front = s.rchunks.front();
          // n is bounded by the room left in buf and by what remains of the front chunk after
          // rpos. For example, with 10 bytes of room and a 25-byte chunk at rpos 20, it copies 5
          // bytes, pops the chunk and continues with the next.
          const std::size_t n = std::min(buf.size() - got, front.size() - s.rpos);
          std::memcpy(buf.data() + got, front.data() + s.rpos, n);
          got += n;
          s.rpos += n;
          if (s.rpos == front.size()) {
            s.rchunks.pop_front();
            s.rpos = 0;
          }
        }
        s.rbuffered -= got;
        // The consumed bytes are reported to the connection, and the flush lets any resulting
        // window update leave now.
        c.consumed_locked(&s, got);
        c.flush_locked();
        co_return got;
      }
      if (s.reset_by_peer) co_return base::fail(net_error(stream_reset_text(*s.reset_by_peer)));
      if (s.fin_received && s.rbuffered == 0) co_return std::size_t{0};
      // An empty buffer gets 0 at once instead of waiting.
      if (buf.empty()) co_return std::size_t{0};
      if (s.recv_stopped) co_return base::fail(net_error(std::string(kErrClosedLocally)));
      if (auto e = conn_error_locked(c)) co_return base::fail(std::move(*e));
    }
    // No byte has been taken at this point, so a cancelled wait loses nothing.
    if (!co_await s.recv_n.wait()) co_return base::fail(cancelled_error());
  }
}

asio::awaitable<base::Result<std::size_t>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read_some(buf.subspan(got));
    if (!n) co_return base::fail(std::move(n).error());
    // 0 means the stream ended, so the count returned is short.
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

asio::awaitable<base::Result<base::Bytes>> RecvStream::read_to_end(std::size_t limit) {
  base::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = co_await read_some(buf);
    if (!n) co_return base::fail(std::move(n).error());
    if (*n == 0) co_return out;
    // The check runs before appending, so out never exceeds limit. For example, with limit 11, 10
    // bytes held and 3 more read, 13 exceeds 11 and the call fails.
    if (out.size() + *n > limit) {
      stop(0);
      co_return base::fail(net_error(std::string(kErrStreamTooLong)));
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

void RecvStream::stop(std::uint64_t code) {
  if (!state_) return;
  ConnImpl& c = *conn_->impl();
  std::lock_guard lock(c.mu);
  // A repeated stop() does nothing.
  if (state_->recv_stopped) return;
  state_->recv_stopped = true;
  const std::uint64_t dropped = state_->rbuffered;
  state_->rchunks.clear();
  state_->rpos = 0;
  state_->rbuffered = 0;
  if (c.conn && c.state != ConnImpl::State::gone && !state_->closed) {
    ngtcp2_conn_shutdown_stream_read(c.conn, state_->id, code);
  }
  // The discarded buffered bytes are handed to ngtcp2_conn_extend_max_offset, so data nobody will
  // read stops counting against the connection's flow-control window.
  if (c.conn && dropped > 0) ngtcp2_conn_extend_max_offset(c.conn, dropped);
  // This wakes a blocked read_some, which then sees recv_stopped and fails.
  state_->recv_n.notify();
  c.flush_locked();
}

}  // namespace quic
