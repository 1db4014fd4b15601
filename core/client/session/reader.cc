#include "core/client/session/reader.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "core/client/events/ingest.h"
#include "core/client/log.h"
#include "core/client/messaging/create_channel.h"
#include "core/client/messaging/key_sharing.h"
#include "core/client/meta.h"
#include "core/client/publications/directory.h"
#include "core/client/publications/publications.h"
#include "core/client/session/hops.h"
#include "core/client/sql.h"
#include "core/client/tx.h"
#include "core/wire/frame.h"
#include "core/wire/server_msg.h"

namespace client {
namespace {

namespace asio = boost::asio;
using base::sync::run_blocking;
using Msg = wire::ServerMsg;

constexpr std::int64_t kOrdBase = 1000000000000000;

// The refusal reason as the warning shows it: None, or Some("…") with quotes escaped.
std::string reason_text(const std::optional<std::string>& error) {
  if (!error) return "None";
  std::string out = "Some(\"";
  for (char ch : *error) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += "\")";
  return out;
}

void queue_ack(const SessionSender& out, std::uint64_t cursor) {
  // A closed queue means the writer is gone; the anchor resends from the stored cursor.
  if (out) out->try_send(wire::ClientMsg(wire::ClientMsg::Ack{cursor}));
}

// Takes the slot's waiting command out and completes it; an empty slot drops the value.
bool deliver(base::sync::Guarded<std::optional<ReplySender>>& slot,
             base::Result<std::string> value) {
  std::optional<ReplySender> waiting = slot.exchange(std::nullopt);
  if (!waiting) return false;
  if (*waiting) (*waiting)(std::move(value));
  return true;
}

// Optional error text of a result reply: absent is success (an empty text).
base::Result<std::string> result_value(const std::optional<std::string>& error) {
  if (error) return base::fail(base::Error(*error));
  return std::string();
}

base::Result<void> apply_push_ack(Client& c, const std::vector<model::PushResult>& results,
                                  std::set<std::string>& channels) {
  std::lock_guard lock(c.store_mutex());
  store::Db& db = c.db();
  // One transaction for the whole acknowledgement: an accepted event's number reaches its
  // message row with it, and the push costs one commit instead of two per event.
  auto tx = WriteTx::begin(db);
  if (!tx) return base::fail(std::move(tx).error());
  for (const auto& r : results) {
    if (r.n) {
      const auto n = static_cast<std::int64_t>(*r.n);
      if (auto ok = run_sql(db, "UPDATE events SET state=?, n=? WHERE id=?",
                            {std::int64_t{1}, n, std::string_view(r.id)});
          !ok)
        return ok;
      if (auto ok = run_sql(db,
                            "UPDATE messages SET n=?1, ord=CASE WHEN imp IS NULL THEN ?2 + ?1 "
                            "ELSE ord END WHERE id=?3",
                            {n, kOrdBase, std::string_view(r.id)});
          !ok)
        return ok;
    } else {
      logger()->warn("el ancla rechazó {}: {}", r.id, reason_text(r.error));
      if (auto ok = run_sql(db, "UPDATE events SET state=?, error=? WHERE id=?",
                            {std::int64_t{3}, opt_arg(r.error), std::string_view(r.id)});
          !ok)
        return ok;
    }
  }
  for (const auto& r : results) {
    auto st = db.prepare_cached("SELECT channel FROM events WHERE id=?");
    if (!st) return base::fail(std::move(st).error());
    if (auto ok = st->bind(1, r.id); !ok) return ok;
    auto row = st->step();
    if (!row) return base::fail(std::move(row).error());
    if (!*row) continue;
    auto channel = st->text(0);
    if (!channel) return base::fail(std::move(channel).error());
    channels.insert(std::move(*channel));
  }
  return tx->commit();
}

base::Result<std::uint64_t> raise_cursor(Client& c, std::uint64_t head) {
  std::lock_guard lock(c.store_mutex());
  auto stored = store::meta_get_u64(c.db(), "cursor");
  if (!stored) return base::fail(std::move(stored).error());
  const std::uint64_t cursor = std::max(head, *stored);
  if (auto ok = store::meta_put(c.db(), "cursor", std::to_string(cursor)); !ok)
    return base::fail(std::move(ok).error());
  return cursor;
}

base::Result<void> store_receipts(Client& c, const Msg::Receipts& m) {
  std::lock_guard lock(c.store_mutex());
  auto tx = WriteTx::begin(c.db());
  if (!tx) return base::fail(std::move(tx).error());
  for (const auto& [person, upto] : m.delivered) {
    if (auto ok = run_sql(c.db(),
                          "INSERT INTO delivered(person,upto) VALUES(?,?) ON CONFLICT(person) DO "
                          "UPDATE SET upto=MAX(upto,excluded.upto)",
                          {std::string_view(person), static_cast<std::int64_t>(upto)});
        !ok)
      return ok;
  }
  for (const auto& [channel, person, upto] : m.read) {
    if (auto ok = run_sql(c.db(),
                          "INSERT INTO reads(channel,person,upto) VALUES(?,?,?) ON "
                          "CONFLICT(channel,person) DO UPDATE SET upto=MAX(upto,excluded.upto)",
                          {std::string_view(channel), std::string_view(person),
                           static_cast<std::int64_t>(upto)});
        !ok)
      return ok;
  }
  return tx->commit();
}

// One frame as read from the control stream: the message, nothing at the stream's end, or the
// read's error. An events message's list is moved into `events`.
struct ReadFrame {
  base::Result<std::optional<Msg>> msg;
  std::optional<CheckedBatch> events;
};

// An events batch's author checks start as soon as it is decoded: read ahead, they run while
// the batch before it is written.
asio::awaitable<ReadFrame> read_frame(wire::RecvStream& in, Client& c) {
  ReadFrame out;
  out.msg = co_await wire::read_server_frame(in);
  if (out.msg && *out.msg) {
    if (auto* m = std::get_if<Msg::Events>(&(*out.msg)->msg)) {
      mark_hop(c, Hop::events_read);
      out.events.emplace(start_checks(c, std::move(m->events)));
    }
  }
  co_return out;
}

// The read beside an ingest stops when the ingest fails: its error ends the reader at once,
// whether or not the anchor sends more.
struct StopReadOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& e,
                                       const base::Result<void>& r) const {
    return e || !r ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const ReadFrame&) const {
    return e ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

}  // namespace

std::optional<std::int64_t> clock_offset_from_pong(std::int64_t t, std::int64_t anchor,
                                                   std::int64_t now) {
  // In 128 bits: the anchor's numbers are its own to choose and must not overflow ours.
  const __int128 mid = (static_cast<__int128>(t) + now) / 2;  // rounds toward zero
  const __int128 offset = static_cast<__int128>(anchor) - mid;
  if (offset < std::numeric_limits<std::int64_t>::min() ||
      offset > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(offset);
}

asio::awaitable<base::Result<void>> run_reader(wire::RecvStream& in, std::shared_ptr<Client> c,
                                               SessionSender out, bool& default_channels_pending,
                                               std::shared_ptr<PushFlag> push_in_flight) {
  Client& cl = *c;
  // Until its caught_up the anchor sends the history in batches back to back: the next frame is
  // read while a batch is ingested, and the next batch's checks run during its writes. Live
  // frames are read after the one before them is handled, so that nothing a live batch sets
  // off (its acknowledgement above all) waits for a frame that may not come.
  bool history = true;
  std::optional<ReadFrame> read_ahead;
  for (;;) {
    ReadFrame frame;
    if (read_ahead) {
      frame = std::move(*read_ahead);
      read_ahead.reset();
    } else {
      frame = co_await read_frame(in, cl);
    }
    if (!frame.msg) co_return base::fail(std::move(frame.msg).error());
    if (!*frame.msg) co_return base::Result<void>{};
    Msg::Variant& msg = (*frame.msg)->msg;

    if (auto* m = std::get_if<Msg::PushAck>(&msg)) {
      std::set<std::string> channels;
      auto ok = co_await run_blocking([&] { return apply_push_ack(cl, m->results, channels); });
      if (!ok) co_return ok;
      // An anchor need not send the pusher its own events back: own channel changes, applied
      // only once numbered, are applied now that they are.
      ok = co_await run_blocking([&]() -> base::Result<void> {
        for (const auto& ch : channels) {
          if (auto done = process_pending(cl, ch); !done) return done;
        }
        return {};
      });
      if (!ok) co_return ok;
      for (const auto& ch : channels) emit(cl, ui::Changed{ch});
      if (push_in_flight) push_in_flight->exchange(false);
      cl.push_wake.notify();
    } else if (auto* m = std::get_if<Msg::Events>(&msg)) {
      const bool live = !m->backfill;
      CheckedBatch& batch = *frame.events;
      const std::vector<model::Stored>& events = batch.events();
      auto ingest = run_blocking([&] {
        mark_hop(cl, Hop::ingest_begun);
        auto done = ingest_events(cl, batch, live);
        mark_hop(cl, Hop::ingest_done);
        return done;
      });
      base::Result<void> ok;
      if (history) {
        auto ex = co_await asio::this_coro::executor;
        // Named, not temporaries of the co_await: g++ 12 destroys some of those twice.
        auto group = asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(ingest), asio::deferred),
            asio::co_spawn(ex, read_frame(in, cl), asio::deferred));
        auto both = std::move(group).async_wait(StopReadOnFailure{}, asio::use_awaitable);
        auto done = co_await std::move(both);
        if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
        if (std::get<3>(done)) std::rethrow_exception(std::get<3>(done));
        ok = std::move(std::get<2>(done));
        read_ahead.emplace(std::move(std::get<4>(done)));
      } else {
        ok = co_await std::move(ingest);
      }
      if (!ok) co_return ok;
      // Persons added to a channel need its key as a new device does: any member device that
      // holds it hands it on, so that they read the channel's history without waiting for the
      // next directory.
      const bool members_changed = std::any_of(events.begin(), events.end(), [](const model::Stored& s) {
        return s.ev.kind == model::EventKind::channel_members;
      });
      if (live && members_changed) {
        auto shared = co_await run_blocking([&] { return share_channel_keys(cl); });
        if (!shared) co_return shared;
      }
      if (live) queue_ack(out, events.empty() ? 0 : events.back().n);
    } else if (auto* m = std::get_if<Msg::CaughtUp>(&msg)) {
      history = false;
      auto cursor = co_await run_blocking([&] { return raise_cursor(cl, m->head); });
      if (!cursor) co_return base::fail(std::move(cursor).error());
      queue_ack(out, *cursor);
      auto ok = co_await run_blocking([&] { return share_channel_keys(cl); });
      if (!ok) co_return ok;
      if (default_channels_pending) {
        default_channels_pending = false;
        asio::co_spawn(co_await asio::this_coro::executor, create_channel_task(c), asio::detached);
      }
      cl.caught_ups.fetch_add(1);
    } else if (auto* m = std::get_if<Msg::Directory>(&msg)) {
      bool removed = false;
      auto ok = co_await run_blocking([&]() -> base::Result<void> {
        if (auto applied = apply_directory(cl, std::move(m->directory)); !applied) return applied;
        if (auto dir = directory(cl)) {
          removed = std::any_of(dir->devices.begin(), dir->devices.end(), [&](const model::Device& d) {
            return d.revoked && d.key == cl.device_key();
          });
        }
        if (auto pending = process_pending(cl, std::nullopt); !pending) return pending;
        return share_channel_keys(cl);
      });
      if (!ok) co_return ok;
      // This device was just removed: the session ends, and the next hello hears so from the
      // anchor, instead of a window that stays "online" in a company it no longer belongs to.
      if (removed) co_return base::Result<void>{};
    } else if (auto* m = std::get_if<Msg::Receipts>(&msg)) {
      auto ok = co_await run_blocking([&] { return store_receipts(cl, *m); });
      if (!ok) co_return ok;
      emit(cl, ui::Receipts{});
    } else if (auto* m = std::get_if<Msg::Presence>(&msg)) {
      cl.online.exchange(m->online);
      emit(cl, ui::Presence{std::move(m->online)});
    } else if (auto* m = std::get_if<Msg::Typing>(&msg)) {
      emit(cl, ui::Typing{std::move(m->channel), std::move(m->person)});
    } else if (auto* m = std::get_if<Msg::InviteCode>(&msg)) {
      deliver(cl.invite_code_reply, json::serialize(*m));
    } else if (auto* m = std::get_if<Msg::Error>(&msg)) {
      if (!deliver(cl.invite_code_reply, base::fail(base::Error(m->message))))
        logger()->warn("ancla: {}", m->message);
    } else if (auto* m = std::get_if<Msg::Invites>(&msg)) {
      deliver(cl.invites_reply, json::serialize(*m));
    } else if (auto* m = std::get_if<Msg::RenameAiResult>(&msg)) {
      deliver(cl.rename_ai_reply, result_value(m->error));
    } else if (auto* m = std::get_if<Msg::RemovePersonResult>(&msg)) {
      deliver(cl.remove_person_reply, result_value(m->error));
    } else if (auto* m = std::get_if<Msg::Pong>(&msg)) {
      if (auto offset = clock_offset_from_pong(m->t, m->anchor, base::now_ms()))
        cl.clock_offset.exchange(*offset);
      else
        logger()->debug("pong fuera de rango (t={}, anchor={}): se mantiene el desfase", m->t,
                        m->anchor);
    } else if (auto* m = std::get_if<Msg::Avatars>(&msg)) {
      auto ok = co_await run_blocking([&] { return apply_avatars(cl, std::move(m->avatars)); });
      if (!ok) co_return ok;
    } else if (auto* m = std::get_if<Msg::Endpoints>(&msg)) {
      auto ok = co_await run_blocking([&] { return apply_endpoints(cl, m->endpoints); });
      if (!ok) logger()->warn("direcciones del ancla rechazadas: {}", ok.error().display());
    }
    // welcome, need_pair, pairing replies and unknown ops change nothing here.
  }
}

}  // namespace client
