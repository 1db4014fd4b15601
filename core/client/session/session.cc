// The anchor session's cycles. Store work runs on the blocking pool; the client's locks are
// each taken for one step inside it, never across a network wait.
#include "core/client/session/session.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/writer.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "core/client/events/ingest.h"
#include "core/client/log.h"
#include "core/client/meta.h"
#include "core/client/publications/directory.h"
#include "core/client/publications/nearby.h"
#include "core/client/session/anchor_connect.h"
#include "core/client/session/browse_lan.h"
#include "core/client/session/quic_slots.h"
#include "core/client/session/reader.h"
#include "core/client/session/route_probe.h"
#include "core/client/session/writer.h"
#include "core/client/session_queue.h"
#include "core/client/task_set.h"
#include "core/model/nearby.h"
#include "core/store/rows.h"
#include "core/wire/frame.h"
#include "core/wire/quic_stream.h"

namespace client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Close reasons and messages for one session cycle, and the retry pacing of run_session.
inline constexpr std::string_view kCloseBye = "bye";
inline constexpr std::string_view kCloseRebind = "rebind";
inline constexpr std::string_view kErrAnchorClosed = "el ancla cerró";
inline constexpr std::string_view kErrUnexpected = "respuesta inesperada: ";
inline constexpr std::string_view kErrOtherSpace = "el ancla es de otro espacio";
inline constexpr std::string_view kLogCycleEnd = "sesión con el ancla terminada: ";
// Cap on the anchor addresses kept in kMetaAnchorAddrs.
inline constexpr std::size_t kMaxAnchorAddrs = 4;
// The retry pause doubles after each failed connect, 300, 600, 1200, 2400, then stays at 3000 ms.
inline constexpr std::uint64_t kBackoffStartMs = 300;
inline constexpr std::uint64_t kBackoffMaxMs = 3000;
// With backoff 300 and then 600 the state shows connecting; from 1200 on (after two failures) it
// shows offline.
inline constexpr std::uint64_t kOfflineFromMs = 601;
// On every 6th failure in a row the client's endpoint is taken and closed with "rebind".
inline constexpr std::uint32_t kRebindEvery = 6;

namespace {

// Waits on the caller's executor.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The writer's streams on the session's connection.
class QuicStreamOpener final : public StreamOpener {
 public:
  // Opens extra bidirectional streams on the session's connection for the writer, wrapping both
  // halves as wire streams; a failed open returns its error.
  explicit QuicStreamOpener(std::shared_ptr<quic::Connection> c) : c_(std::move(c)) {}
  asio::awaitable<base::Result<BiStream>> open_bi() override {
    auto s = co_await c_->open_bi();
    if (!s) co_return base::fail(std::move(s).error());
    co_return BiStream{std::make_unique<wire::QuicSendStream>(std::move(s->send)),
                       std::make_unique<wire::QuicRecvStream>(std::move(s->recv))};
  }

 private:
  std::shared_ptr<quic::Connection> c_;
};

// Newest first, once each, at most four.
std::string updated_addrs(std::vector<std::string> addrs, const std::string& now) {
  // Example: ["a","b","c","d"] with now "c" gives ["c","a","b","d"]; with now "e" it gives
  // ["e","a","b","c"], "d" dropping off past four.
  std::erase(addrs, now);
  addrs.insert(addrs.begin(), now);
  if (addrs.size() > kMaxAnchorAddrs) addrs.resize(kMaxAnchorAddrs);
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& a : addrs) w.string(a);
  w.end_array();
  return out;
}

// Marks a cycle the anchor answered with need_pair instead of a welcome.
struct NeedPair {};
// How a cycle with a connection ended: the reader's end, need_pair, or an error.
using CycleEnd = base::Result<std::optional<NeedPair>>;

// Runs f on the blocking pool and resumes with its result.
template <class F>
auto blocking(F f) {
  return base::sync::run_blocking(std::move(f));
}

// The welcome's steps, in an order where nothing is written for a refused anchor.
asio::awaitable<base::Result<void>> accept_welcome(std::shared_ptr<Client> c,
                                                   wire::ServerMsg::Welcome w) {
  // Compares the stored space's id and key with the welcome's; a mismatch fails before any later
  // step writes to the store.
  auto check = [c, id = w.space.id, key = w.space.space_key]() -> base::Result<void> {
    std::lock_guard lock(c->store_mutex());
    auto mine = store::meta_get_json_c(c->db(), kMetaSpace);
    if (!mine) return base::fail(std::move(mine).error());
    if (mine->id != id || mine->space_key != key) return base::fail(base::Error(std::string(kErrOtherSpace)));
    return {};
  };
  if (auto ok = co_await blocking(std::move(check)); !ok) co_return ok;

  // An empty host leaves the stored anchor host as it was.
  if (!w.host.empty()) {
    auto put_host = [c, host = w.host] {
      std::lock_guard lock(c->store_mutex());
      return store::meta_put(c->db(), kMetaAnchorHost, host);
    };
    if (auto ok = co_await blocking(std::move(put_host)); !ok) co_return ok;
  }
  c->caps.exchange(w.caps);

  auto apply = [c, dir = std::move(w.directory)]() mutable { return apply_directory(*c, std::move(dir)); };
  if (auto ok = co_await blocking(std::move(apply)); !ok) co_return ok;
  // Before catch-up resumes past them: what the last session stored but did not get to apply.
  auto retry = [c] { return retry_waiting(*c); };
  if (auto ok = co_await blocking(std::move(retry)); !ok) co_return ok;

  // Moves kMetaNextSeq past the anchor's last_seq only when raised_next_seq asks for it; otherwise
  // nothing is written.
  auto raise_seq = [c, last = w.last_seq]() -> base::Result<void> {
    std::lock_guard lock(c->store_mutex());
    auto next = store::meta_get_u64(c->db(), kMetaNextSeq);
    if (!next) return base::fail(std::move(next).error());
    auto raised = raised_next_seq(*next, last);
    if (!raised) return {};
    return store::meta_put(c->db(), kMetaNextSeq, std::to_string(*raised));
  };
  co_return co_await blocking(std::move(raise_seq));
}

// Opens the control stream, sends hello with the stored cursor, reads the first frame and accepts
// the welcome. Only then does it publish the live session, mark the client online, queue read
// marks and run the writer beside the reader until the reader ends.
asio::awaitable<CycleEnd> run_connection(std::shared_ptr<Client> c,
                                         std::shared_ptr<quic::Connection> conn) {
  auto ex = co_await asio::this_coro::executor;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return base::fail(std::move(bi).error());
  auto recv = std::make_unique<wire::QuicRecvStream>(std::move(bi->recv));
  auto send = std::make_unique<wire::QuicSendStream>(std::move(bi->send));

  auto read_cursor = [c] {
    std::lock_guard lock(c->store_mutex());
    return store::meta_get_u64(c->db(), kMetaCursor);
  };
  auto cursor = co_await blocking(std::move(read_cursor));
  if (!cursor) co_return base::fail(std::move(cursor).error());

  // The cursor tells the anchor where catch-up resumes.
  wire::ClientMsg hello(wire::ClientMsg::Hello{1, wire::app_label(), *cursor, hello_caps()});
  if (auto ok = co_await wire::write_client_frame(*send, hello); !ok)
    co_return base::fail(std::move(ok).error());

  auto first = co_await wire::read_server_frame(*recv);
  if (!first) co_return base::fail(std::move(first).error());
  // An empty frame means the anchor ended the stream before answering.
  if (!*first) co_return base::fail(base::Error(std::string(kErrAnchorClosed)));
  // need_pair returns a value, not an error, so run_session can tell it apart.
  if (std::holds_alternative<wire::ServerMsg::NeedPair>((*first)->msg))
    co_return std::optional<NeedPair>(NeedPair{});
  auto* welcome = std::get_if<wire::ServerMsg::Welcome>(&(*first)->msg);
  if (!welcome)
    co_return base::fail(base::Error(std::string(kErrUnexpected) + (*first)->debug_text()));
  if (auto ok = co_await accept_welcome(c, std::move(*welcome)); !ok)
    co_return base::fail(std::move(ok).error());

  auto queue = new_session_sender();
  c->session.exchange(LiveSession{std::make_shared<QuicConnection>(conn), queue});
  // Records the caught_up count as it stands at connect.
  c->caught_ups_at_connect.store(c->caught_ups.load());
  set_connection_state(*c, ConnectionState::online);

  auto channels = [c] {
    std::lock_guard lock(c->store_mutex());
    return store::load_channels(c->db());
  };
  auto listed = co_await blocking(std::move(channels));
  if (!listed) co_return base::fail(std::move(listed).error());
  // Channels with a read mark (last_read not 0) queue a Read to the anchor; a failed queue send is
  // not checked.
  for (const auto& ch : *listed)
    if (ch.last_read != 0)
      (void)queue->try_send(wire::ClientMsg::Read{ch.state.id, static_cast<std::uint64_t>(ch.last_read)});

  // The flag is new and false for each connection and shared by reader and writer.
  auto push_in_flight = new_push_flag();
  bool default_channels_pending = true;
  // The writer stands on a strand of the blocking pool, so that a send's wake-up lands where
  // the owed events are read, and the push leaves from there: no trip through this thread.
  AbortHandle writer(asio::make_strand(base::sync::blocking_pool().get_executor()),
                     writer_task(push_in_flight, c, std::make_shared<QuicStreamOpener>(conn),
                                 std::move(send), queue));
  // The reader runs in this coroutine; when it returns for any reason the writer is aborted and
  // the queue closed, so nothing more is sent on this connection.
  auto reading = run_reader(*recv, c, queue, default_channels_pending, push_in_flight);
  auto result = co_await std::move(reading);
  writer.abort();
  queue->close();
  if (!result) co_return base::fail(std::move(result).error());
  co_return std::optional<NeedPair>();
}

}  // namespace

// Example: next 5, last 9 gives 10; next 10, last 9 gives nothing; next 0 counts as 1, so last 0
// gives nothing and last 1 gives 2.
std::optional<std::uint64_t> raised_next_seq(std::uint64_t next_seq, std::uint64_t last_seq) {
  // last_seq + 1 would wrap to 0 and hand out used numbers again.
  if (std::max<std::uint64_t>(next_seq, 1) > last_seq || last_seq == UINT64_MAX) return std::nullopt;
  return last_seq + 1;
}

// Loops until the client has left: wait for a space, connect, run one cycle, tidy up, pause
// briefly, repeat.
asio::awaitable<void> run_session(std::shared_ptr<Client> c) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t backoff = kBackoffStartMs;
  std::uint32_t failed = 0;
  for (;;) {
    if (c->left()) co_return;
    auto has = [c] { return has_space(*c); };
    // Without a space it shows not_joined and checks again every 500 ms.
    if (!co_await blocking(std::move(has))) {
      set_connection_state(*c, ConnectionState::not_joined);
      co_await sleep_for(500ms);
      continue;
    }
    // A state of online is kept as it is; any other state moves to connecting or offline by the
    // current backoff.
    if (connection_state(*c) != ConnectionState::online)
      set_connection_state(*c, backoff >= kOfflineFromMs ? ConnectionState::offline
                                                         : ConnectionState::connecting);
    auto gathering = anchor_candidates(c);
    auto candidates = co_await std::move(gathering);
    auto read_key = [c]() -> std::optional<std::string> {
      auto info = space_info(*c);
      return info ? std::optional<std::string>(info->anchor_key) : std::nullopt;
    };
    const std::optional<std::string> key = co_await blocking(std::move(read_key));
    auto connecting = connect_anchor(std::move(candidates), c, key, std::nullopt);
    auto made = co_await std::move(connecting);
    // A failed connect counts toward the rebind, waits the backoff, then doubles it up to 3000 ms.
    if (!made) {
      ++failed;
      if (failed % kRebindEvery == 0)
        if (auto ep = c->endpoint.exchange(nullptr)) ep->close(0, kCloseRebind);
      co_await sleep_for(std::chrono::milliseconds(backoff));
      backoff = std::min(2 * backoff, kBackoffMaxMs);
      continue;
    }
    // A connection resets the pacing, so the next failure waits 300 ms again.
    backoff = kBackoffStartMs;
    failed = 0;
    const auto old_route = c->route.exchange(made->route);
    // Logged only when the route changes from the last connection's.
    if (old_route != made->route) logger()->info("ancla por {}", route_log_name(made->route));
    auto remember = [c, addr = model::socket_addr_text(made->addr)] {
      std::lock_guard lock(c->store_mutex());
      auto stored = store::meta_get_json_b(c->db(), kMetaAnchorAddrs);
      auto text = updated_addrs(stored ? std::move(*stored) : std::vector<std::string>{}, addr);
      (void)store::meta_put(c->db(), kMetaAnchorAddrs, text);
    };
    // The address that answered goes first in the stored list; a failed read starts from an empty
    // list, and the write's result is dropped.
    co_await blocking(std::move(remember));

    AbortHandle probe;
    // Over the LAN no probe runs; over other routes probe_routes may close this connection with
    // "better route", which ends the cycle.
    if (made->route != AnchorRoute::lan)
      probe = AbortHandle(ex, probe_routes(key, c, made->connection, made->route));

    auto cycle = run_connection(c, made->connection);
    CycleEnd end = co_await std::move(cycle);

    // Stops the probe, withdraws the live session, then closes the connection with "bye" whatever
    // ended the cycle.
    probe.abort();
    c->session.exchange(std::nullopt);
    made->connection->close(0, kCloseBye);
    if (!end) {
      logger()->info("{}{}", kLogCycleEnd, end.error().display());
    } else if (*end) {
      set_connection_state(*c, ConnectionState::revoked);
      co_await sleep_for(30s);
    }
    // online is dropped to connecting so the next pass sets the state afresh.
    if (connection_state(*c) == ConnectionState::online)
      set_connection_state(*c, ConnectionState::connecting);
    co_await sleep_for(150ms);
  }
}

// Each call starts one detached session loop for the given client on ex.
TaskStarter session_starter(asio::any_io_executor ex) {
  return [ex](std::shared_ptr<Client> c) { asio::co_spawn(ex, run_session(std::move(c)), asio::detached); };
}

// VOKRA_LAN set to "1" turns browsing on and any other value turns it off; when unset, lan_default
// decides.
TaskStarter browse_starter(asio::any_io_executor ex, LanDefault lan_default) {
  return [ex, lan_default](std::shared_ptr<Client> c) {
    const char* lan = std::getenv("VOKRA_LAN");
    const bool browse = lan != nullptr ? std::string_view(lan) == "1" : lan_default == LanDefault::on;
    if (!browse) return;
    std::weak_ptr<Client> weak = c;
    // The hooks hold the client weakly; the stop hook reports true once the client is gone or has
    // left.
    LanHooks hooks{[weak](lan::LanEvent ev) {
                     if (auto c = weak.lock()) on_lan_service(*c, std::move(ev));
                   },
                   [weak] {
                     auto c = weak.lock();
                     return !c || c->left();
                   }};
    browse_lan_starter()(ex, std::move(hooks));
  };
}

}  // namespace client
