/*
 * append_event signs a new event of the own person with the next sequence number and inserts it
 * with state 0 and processed 0. In the same write transaction, the kinds chosen by applied_at_once
 * are applied to local state. After commit and outside the store lock, it removes blob copies,
 * emits the collected notifications and wakes push_wake. pending_own_events returns the state-0
 * rows, ordered by seq and parsed back from raw.
 */
#include "core/client/events/append.h"

#include <mutex>

#include "base/clock.h"
#include "core/client/client.h"
#include "core/client/events/apply.h"
#include "core/client/events/ingest.h"
#include "core/client/meta.h"
#include "core/client/sql.h"
#include "core/client/tx.h"
#include "core/model/event_sign.h"

namespace client {

namespace {

bool applied_at_once(model::EventKind k) {
  using model::EventKind;
  // Only these kinds are applied during the append; every other kind is stored with processed 0.
  return k == EventKind::key_share || k == EventKind::msg || k == EventKind::msg_edit ||
         k == EventKind::msg_delete || k == EventKind::reaction;
}

}  // namespace

base::Result<Appended> append_event(Client& c, std::string_view channel, model::EventKind kind,
                                    json::Value body, std::optional<model::Enc> enc) {
  auto person = my_person(c);
  if (!person) return base::fail(std::move(person).error());
  // The directory is read before the store lock is taken, so the two locks are never held together
  // here; a default Directory is used when none is cached.
  auto dir_ptr = c.directory.get();
  const model::Directory dir = dir_ptr ? *dir_ptr : model::Directory{};
  std::vector<UiEvent> notes;
  std::vector<std::string> blobs;
  Appended out;
  {
    std::lock_guard lock(c.store_mutex());
    store::Db& db = c.db();
    auto tx = WriteTx::begin(db);
    if (!tx) return base::fail(std::move(tx).error());
    auto next = store::meta_get_u64(db, kMetaNextSeq);
    if (!next) return base::fail(std::move(next).error());
    // A stored value of 0 gives seq 1; a stored 5 gives seq 5 and then stores 6.
    const std::uint64_t seq = *next == 0 ? 1 : *next;
    // The counter is advanced in the same transaction as the insert below.
    if (auto e = store::meta_put(db, kMetaNextSeq, std::to_string(seq + 1)); !e) {
      return base::fail(std::move(e).error());
    }
    out.event = event::sign_new(c.keys().signing, std::string(channel), *person, seq,
                                base::now_ms(), kind, std::move(body), std::move(enc));
    out.id = event::compute_id(out.event);
    std::string raw;
    raw.reserve(128);
    out.event.serialize(raw);
    if (auto e = run_sql(db,
                         "INSERT INTO events(id,n,channel,author,person,seq,ts,kind,raw,state,"
                         "processed) VALUES(?,NULL,?,?,?,?,?,?,?,?,?)",
                         {out.id, out.event.channel, out.event.author, out.event.person,
                          static_cast<std::int64_t>(seq), out.event.ts, model::name(kind), raw,
                          std::int64_t{0}, std::int64_t{0}});
        !e) {
      return base::fail(std::move(e).error());
    }
    if (applied_at_once(kind)) {
      ApplyCtx ctx{db,    dir,          *person,       c.device_key(), c.keys().box_secret.span32(),
                   out.id, out.event,   std::nullopt,  notes,          blobs};
      auto p = apply_event(ctx);
      if (!p) return base::fail(std::move(p).error());
      // processed records the value returned by apply_event.
      if (auto e = run_sql(db, "UPDATE events SET processed=? WHERE id=?",
                           {static_cast<std::int64_t>(*p), out.id});
          !e) {
        return base::fail(std::move(e).error());
      }
    }
    if (auto e = tx->commit(); !e) return base::fail(std::move(e).error());
  }
  // Blob removal and notifications happen after the lock is released and only after a successful
  // commit.
  remove_blob_copies(c, blobs);
  for (auto& n : notes) emit(c, std::move(n));
  c.push_wake.notify();
  return out;
}

base::Result<std::vector<model::Event>> pending_own_events(Client& c, std::size_t max) {
  std::lock_guard lock(c.store_mutex());
  return pending_own_events(c.db(), max);
}

base::Result<std::vector<model::Event>> pending_own_events(store::Db& db, std::size_t max) {
  // At most `max` rows are returned; a single unparsable raw value fails the whole call.
  auto st = db.prepare_cached("SELECT raw FROM events WHERE state=? ORDER BY seq LIMIT ?");
  if (!st) return base::fail(std::move(st).error());
  if (auto e = bind_all(*st, {std::int64_t{0}, static_cast<std::int64_t>(max)}); !e) {
    return base::fail(std::move(e).error());
  }
  std::vector<model::Event> out;
  for (;;) {
    auto more = st->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) break;
    auto raw = st->text(0);
    if (!raw) return base::fail(std::move(raw).error());
    auto ev = model::Event::from_str(*raw);
    if (!ev) return base::fail(std::move(ev).error());
    out.push_back(std::move(*ev));
  }
  return out;
}

}  // namespace client
