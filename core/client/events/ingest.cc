#include "core/client/events/ingest.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "core/client/client.h"
#include "core/client/codec.h"
#include "core/client/events/apply.h"
#include "core/client/events/body_crypto.h"
#include "core/client/events/check_pool.h"
#include "core/client/log.h"
#include "core/client/meta.h"
#include "core/client/sql.h"
#include "core/client/tx.h"
#include "core/model/event_sign.h"

namespace client {

namespace {

struct Gathered {
  BatchMemo memo;
  std::vector<UiEvent> notes;
  std::vector<std::string> blobs;
  // Made before the commit, after every savepoint of the batch.
  std::vector<FtsChange> fts;
  bool has_channels() const {
    for (const auto& n : notes) {
      if (std::holds_alternative<ui::Channels>(n)) return true;
    }
    return false;
  }
};

// What every event of a pass is applied with.
struct Inputs {
  std::shared_ptr<const model::Directory> dir;
  std::string person;
};

std::shared_ptr<const model::Directory> directory_or_empty(Client& c) {
  auto dir = c.directory.get();
  if (!dir) dir = std::make_shared<const model::Directory>();
  return dir;
}

base::Result<Inputs> inputs(Client& c) {
  auto dir = directory_or_empty(c);
  auto person = my_person(c);
  if (!person) return base::fail(std::move(person).error());
  return Inputs{std::move(dir), std::move(*person)};
}

bool opens_body(model::EventKind k) {
  return k == model::EventKind::msg || k == model::EventKind::msg_edit ||
         k == model::EventKind::reaction;
}

// The message kinds: their apply reads and writes no row of `events`.
bool writes_no_events(model::EventKind k) { return opens_body(k) || k == model::EventKind::msg_delete; }

// Applies one event (inside a savepoint unless of a message kind) and writes its processed
// state. A content error (a body that does not open or read, an unknown channel, a bad target)
// rolls back to the savepoint and keeps the event as applied with the error text, so that it
// is not retried forever; a store error fails the caller's batch.
base::Result<Processed> apply_one(Client& c, const Inputs& in, std::string_view id,
                                  const model::Event& ev, std::optional<std::int64_t> n,
                                  Gathered& out, Checked* checked = nullptr,
                                  std::optional<std::string>* error_out = nullptr) {
  store::Db& db = c.db();
  std::vector<UiEvent> notes;
  std::vector<std::string> blobs;
  std::vector<FtsChange> fts;
  auto apply = [&]() -> base::Result<Processed> {
    ApplyCtx ctx{db,    *in.dir, in.person, c.device_key(), c.keys().box_secret.span32(),
                 id,    ev,      n,         notes,          blobs,
                 checked, &fts,  &out.memo};
    return apply_event(ctx);
  };
  // The other kinds may change what the memo holds (a channel, its keys).
  if (!writes_no_events(ev.kind)) out.memo.clear();
  base::Result<Processed> p;
  if (writes_no_events(ev.kind)) {
    // The message kinds meet their content errors (a body that does not open or read, a bad
    // target) before their first write, so they go without the savepoint, which cost as much
    // as their inserts. One met after a write would leave the event half applied: that fails
    // the batch instead, which then keeps nothing.
    const auto changed = sqlite3_total_changes64(db.handle());
    p = apply();
    if (!p && p.error().kind() != base::ErrorKind::store &&
        sqlite3_total_changes64(db.handle()) != changed) {
      return base::fail(base::Error("evento " + std::string(id) + ": " + p.error().display(),
                                    base::ErrorKind::store));
    }
  } else {
    p = in_savepoint(db, apply);
    out.memo.clear();
  }
  if (!p) {
    if (p.error().kind() == base::ErrorKind::store) return p;
    const std::string text = p.error().display();
    logger()->warn("evento {} no aplicado: {}", id, text);
    if (error_out) {
      *error_out = text;
      return Processed::applied;
    }
    if (auto e = run_sql(db, "UPDATE events SET processed=1, error=? WHERE id=?", {text, id}); !e) {
      return base::fail(std::move(e).error());
    }
    return Processed::applied;
  }
  for (auto& x : notes) out.notes.push_back(std::move(x));
  for (auto& x : blobs) out.blobs.push_back(std::move(x));
  for (auto& x : fts) out.fts.push_back(std::move(x));
  return p;
}

base::Result<void> set_processed(store::Db& db, Processed p, std::string_view id) {
  return run_sql(db, "UPDATE events SET processed=? WHERE id=?",
                 {static_cast<std::int64_t>(p), id});
}

base::Result<std::optional<std::int64_t>> known_processed(store::Db& db, std::string_view id) {
  auto st = db.prepare_cached("SELECT processed FROM events WHERE id=?");
  if (!st) return base::fail(std::move(st).error());
  if (auto e = st->bind(1, id); !e) return base::fail(std::move(e).error());
  auto more = st->step();
  if (!more) return base::fail(std::move(more).error());
  if (!*more) return std::optional<std::int64_t>();
  auto p = st->int64(0);
  if (!p) return base::fail(std::move(p).error());
  return std::optional<std::int64_t>(*p);
}

// The stored keys the batch's bodies need, each channel and epoch read once.
struct BatchKeys {
  struct Entry {
    std::string_view channel;
    std::uint32_t epoch;
    std::optional<store::ChannelKey> key;
  };
  std::vector<Entry> entries;
  const std::optional<store::ChannelKey>* find(std::string_view channel, std::uint32_t epoch) const {
    for (const auto& e : entries) {
      if (e.epoch == epoch && e.channel == channel) return &e.key;
    }
    return nullptr;
  }
};

base::Result<BatchKeys> batch_keys(Client& c, const std::vector<model::Stored>& batch) {
  BatchKeys keys;
  std::lock_guard lock(c.store_mutex());
  for (const auto& rec : batch) {
    if (!opens_body(rec.ev.kind) || !rec.ev.enc) continue;
    if (keys.find(rec.ev.channel, rec.ev.enc->epoch)) continue;
    auto key = body_key(c.db(), rec.ev.channel, *rec.ev.enc);
    if (!key) return base::fail(std::move(key).error());
    keys.entries.push_back({rec.ev.channel, rec.ev.enc->epoch, std::move(*key)});
  }
  return keys;
}

}  // namespace

// What a batch's events need that no store holds: ids, stored texts and, on the pooled path,
// the author checks and body opens. Pooled, the pool makes them while the batch is written
// (or, started ahead, while the batch before it is), and ready(i) waits for event i's.
struct CheckedBatch::Work {
  const std::vector<model::Stored>* batch = nullptr;
  std::vector<model::Stored> held;  // the events of a batch checked ahead, which batch points to
  std::vector<std::string> ids;
  std::vector<std::string> raws;
  std::vector<Checked> checked;  // empty on the serial path: apply_event checks each event
  std::shared_ptr<const model::Directory> dir;
  BatchKeys keys;
  // Last, so that they stop before the results they write go; the opens, which wait for the
  // checks, stop first.
  std::unique_ptr<CheckPool::Run> run;
  std::unique_ptr<CheckPool::Run> opens;  // when the checks ran ahead of the read of the keys

  void ready(std::size_t i) {
    if (run) run->wait_for(i);
    if (opens) opens->wait_for(i);
  }
};

CheckedBatch::CheckedBatch(std::unique_ptr<Work> work) : work_(std::move(work)) {}
CheckedBatch::CheckedBatch(CheckedBatch&&) noexcept = default;
CheckedBatch& CheckedBatch::operator=(CheckedBatch&&) noexcept = default;
CheckedBatch::~CheckedBatch() = default;

const std::vector<model::Stored>& CheckedBatch::events() const { return *work_->batch; }

namespace {

using BatchWork = CheckedBatch::Work;

std::unique_ptr<BatchWork> new_work(const std::vector<model::Stored>& batch) {
  auto w = std::make_unique<BatchWork>();
  w->batch = &batch;
  w->ids.resize(batch.size());
  w->raws.resize(batch.size());
  return w;
}

// What needs no store: the id, the stored text and the author against the work's directory.
void check_author(BatchWork& w, const model::Event& ev, std::size_t i) {
  w.ids[i] = event::compute_id(ev);
  w.raws[i] = ev.serialize();
  w.checked[i].author_ok = bool(event::verify_author(ev, *w.dir));
}

// Opens event i's body under the key the batch read for it, after its author check.
void open_checked(BatchWork& w, const model::Event& ev, std::size_t i) {
  Checked& ch = w.checked[i];
  // A refused author stops apply_event before any body is opened.
  if (!ch.author_ok || !opens_body(ev.kind) || !ev.enc) return;
  const auto* key = w.keys.find(ev.channel, ev.enc->epoch);
  if (key && *key) ch.body = OpenedBody{**key, open_body(**key, ev.channel, *ev.enc)};
}

base::Result<std::unique_ptr<BatchWork>> batch_work(Client& c, const Inputs& in,
                                                    const std::vector<model::Stored>& batch,
                                                    IngestChecks checks) {
  auto w = new_work(batch);
  if (checks == IngestChecks::serial) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      w->ids[i] = event::compute_id(batch[i].ev);
      w->raws[i] = batch[i].ev.serialize();
    }
    return w;
  }
  auto keys = batch_keys(c, batch);
  if (!keys) return base::fail(std::move(keys).error());
  w->keys = std::move(*keys);
  w->dir = in.dir;
  w->checked.resize(batch.size());
  w->run = CheckPool::shared().start(batch.size(), [w = w.get(), &batch](std::size_t i) {
    check_author(*w, batch[i].ev, i);
    open_checked(*w, batch[i].ev, i);
  });
  return w;
}

// The body opens of checks started ahead, now that the store's keys can be read. The writer
// waits for them next, so they go before work started ahead of later batches.
base::Result<void> open_ahead(Client& c, const std::vector<model::Stored>& batch, BatchWork& w) {
  auto keys = batch_keys(c, batch);
  if (!keys) return base::fail(std::move(keys).error());
  w.keys = std::move(*keys);
  if (std::none_of(w.keys.entries.begin(), w.keys.entries.end(),
                   [](const auto& e) { return e.key.has_value(); })) {
    return {};
  }
  w.opens = CheckPool::shared().start_first(batch.size(), [w = &w, &batch](std::size_t i) {
    const model::Event& ev = batch[i].ev;
    if (!opens_body(ev.kind) || !ev.enc) return;
    w->run->wait_for(i);
    open_checked(*w, ev, i);
  });
  return {};
}

base::Result<void> ingest_locked(Client& c, const Inputs& in,
                                 const std::vector<model::Stored>& batch, BatchWork& work,
                                 bool advance_cursor, Gathered& out) {
  store::Db& db = c.db();
  out.memo.clear();  // what it held was read under an earlier hold of the store lock
  auto tx = WriteTx::begin(db);
  if (!tx) return base::fail(std::move(tx).error());
  std::uint64_t top = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const model::Stored& rec = batch[i];
    const model::Event& ev = rec.ev;
    work.ready(i);
    const std::string& id = work.ids[i];
    top = std::max(top, rec.n);
    const auto n = static_cast<std::int64_t>(rec.n);
    auto known = known_processed(db, id);
    if (!known) return base::fail(std::move(known).error());
    Checked* checked = work.checked.empty() ? nullptr : &work.checked[i];
    if (!*known && writes_no_events(ev.kind)) {
      // Applied first, then stored once with its outcome: the same row as storing it, applying
      // it and writing its state, with one write of the row and its indexes in place of two.
      std::optional<std::string> error;
      auto p = apply_one(c, in, id, ev, n, out, checked, &error);
      if (!p) return base::fail(std::move(p).error());
      if (auto e = run_sql(db,
                           "INSERT INTO events(id,n,channel,author,person,seq,ts,kind,raw,state,"
                           "processed,error) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                           {id, n, ev.channel, ev.author, ev.person,
                            static_cast<std::int64_t>(ev.seq), ev.ts, model::name(ev.kind),
                            work.raws[i], std::int64_t{1}, static_cast<std::int64_t>(*p),
                            opt_arg(error)});
          !e) {
        return e;
      }
      continue;
    }
    if (!*known) {
      if (auto e = run_sql(db,
                           "INSERT INTO events(id,n,channel,author,person,seq,ts,kind,raw,state,"
                           "processed) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                           {id, n, ev.channel, ev.author, ev.person,
                            static_cast<std::int64_t>(ev.seq), ev.ts, model::name(ev.kind),
                            work.raws[i], std::int64_t{1}, std::int64_t{0}});
          !e) {
        return e;
      }
    } else {
      if (auto e = run_sql(db, "UPDATE events SET n=?, state=? WHERE id=? AND (n IS NULL OR state<>?)",
                           {n, std::int64_t{1}, id, std::int64_t{1}});
          !e) {
        return e;
      }
      if (auto e = run_sql(db,
                           "UPDATE messages SET n=?1, ord=CASE WHEN imp IS NULL THEN ?2 + ?1 ELSE "
                           "ord END WHERE id=?3 AND n IS NULL",
                           {n, kOrdBase, id});
          !e) {
        return e;
      }
      if (changes(db) > 0) out.notes.push_back(ui::Changed{ev.channel});
      if (**known == static_cast<std::int64_t>(Processed::applied)) continue;
    }
    auto p = apply_one(c, in, id, ev, n, out, checked);
    if (!p) return base::fail(std::move(p).error());
    if (auto e = set_processed(db, *p, id); !e) return e;
  }
  if (auto e = run_fts_changes(db, out.fts); !e) return e;
  out.fts.clear();
  if (advance_cursor && top > 0) {
    auto cursor = store::meta_get_u64(db, kMetaCursor);
    if (!cursor) return base::fail(std::move(cursor).error());
    if (auto e = store::meta_put(db, kMetaCursor, std::to_string(std::max(*cursor, top))); !e) {
      return e;
    }
  }
  return tx->commit();
}

struct PendingRow {
  std::string id;
  std::optional<std::int64_t> n;
  std::int64_t seq = 0;
  std::string raw;
};

// One page of waiting events after `after` in (n IS NULL, n, seq, id) order.
base::Result<std::vector<PendingRow>> pending_page(store::Db& db,
                                                   const std::optional<std::string>& channel,
                                                   const std::optional<PendingRow>& after) {
  auto st = db.prepare_cached(
      "SELECT id, n, seq, raw FROM events WHERE processed IN (0,2) AND (?1 IS NULL OR channel=?1) "
      "AND (?2 IS NULL OR (n IS NULL, COALESCE(n,0), seq, id) > (?2, ?3, ?4, ?5)) "
      "ORDER BY n IS NULL, COALESCE(n,0), seq, id LIMIT ?6");
  if (!st) return base::fail(std::move(st).error());
  SqlArg null_flag, key_n, key_seq, key_id;
  if (after) {
    null_flag = std::int64_t{after->n ? 0 : 1};
    key_n = after->n.value_or(0);
    key_seq = after->seq;
    key_id = std::string_view(after->id);
  }
  if (auto e = bind_all(*st, {opt_arg(channel), null_flag, key_n, key_seq, key_id,
                              static_cast<std::int64_t>(kPendingPage)});
      !e) {
    return base::fail(std::move(e).error());
  }
  std::vector<PendingRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) break;
    PendingRow r;
    auto id = st->text(0);
    auto n = st->opt_int64(1);
    auto seq = st->int64(2);
    auto raw = st->text(3);
    if (!id) return base::fail(std::move(id).error());
    if (!n) return base::fail(std::move(n).error());
    if (!seq) return base::fail(std::move(seq).error());
    if (!raw) return base::fail(std::move(raw).error());
    rows.push_back({std::move(*id), *n, *seq, std::move(*raw)});
  }
  return rows;
}

// One page in its own transaction; true when some event left the waiting set.
base::Result<bool> pending_page_apply(Client& c, const Inputs& in, std::vector<PendingRow>& rows,
                                      Gathered& out) {
  store::Db& db = c.db();
  out.memo.clear();  // what it held was read under an earlier hold of the store lock
  auto tx = WriteTx::begin(db);
  if (!tx) return base::fail(std::move(tx).error());
  bool progress = false;
  for (const auto& r : rows) {
    auto ev = model::Event::from_str(r.raw);
    if (!ev) return base::fail(std::move(ev).error());
    auto p = apply_one(c, in, r.id, *ev, r.n, out);
    if (!p) return base::fail(std::move(p).error());
    if (*p == Processed::applied) {
      if (auto e = set_processed(db, Processed::applied, r.id); !e) {
        return base::fail(std::move(e).error());
      }
      progress = true;
    }
  }
  if (auto e = run_fts_changes(db, out.fts); !e) return base::fail(std::move(e).error());
  out.fts.clear();
  if (auto e = tx->commit(); !e) return base::fail(std::move(e).error());
  return progress;
}

}  // namespace

void remove_blob_copies(Client& c, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!is_blob_id(id)) continue;
    std::error_code ec;
    std::filesystem::remove_all(c.folder() / "files" / id, ec);
    std::filesystem::remove(c.folder() / "outblobs" / id, ec);
  }
}

namespace {

base::Result<void> ingest_work(Client& c, const Inputs& in, const std::vector<model::Stored>& batch,
                               BatchWork& work, bool advance_cursor) {
  Gathered out;
  {
    std::lock_guard lock(c.store_mutex());
    if (auto e = ingest_locked(c, in, batch, work, advance_cursor, out); !e) return e;
  }
  remove_blob_copies(c, out.blobs);
  const bool channels = out.has_channels();
  for (auto& n : out.notes) emit(c, std::move(n));
  if (channels) return process_pending(c, std::nullopt);
  return {};
}

}  // namespace

CheckedBatch start_checks(Client& c, std::vector<model::Stored> batch) {
  auto w = std::make_unique<BatchWork>();
  w->held = std::move(batch);
  w->batch = &w->held;
  const std::size_t count = w->held.size();
  w->ids.resize(count);
  w->raws.resize(count);
  w->dir = directory_or_empty(c);
  w->checked.resize(count);
  w->run = CheckPool::shared().start(count, [w = w.get()](std::size_t i) {
    check_author(*w, w->held[i].ev, i);
  });
  return CheckedBatch(std::move(w));
}

base::Result<void> ingest_events(Client& c, const std::vector<model::Stored>& batch,
                                 bool advance_cursor, IngestChecks checks) {
  auto in = inputs(c);
  if (!in) return base::fail(std::move(in).error());
  auto work = batch_work(c, *in, batch, checks);
  if (!work) return base::fail(std::move(work).error());
  return ingest_work(c, *in, batch, **work, advance_cursor);
}

base::Result<void> ingest_events(Client& c, CheckedBatch& checked, bool advance_cursor) {
  auto in = inputs(c);
  if (!in) return base::fail(std::move(in).error());
  BatchWork& ahead = *checked.work_;
  const std::vector<model::Stored>& batch = ahead.held;
  // The batch is applied with the directory held now: author checks against an older one are
  // made again.
  if (ahead.dir != in->dir) {
    ahead.run.reset();
    auto fresh = batch_work(c, *in, batch, IngestChecks::pooled);
    if (!fresh) return base::fail(std::move(fresh).error());
    return ingest_work(c, *in, batch, **fresh, advance_cursor);
  }
  if (auto e = open_ahead(c, batch, ahead); !e) return e;
  return ingest_work(c, *in, batch, ahead, advance_cursor);
}

base::Result<void> process_pending(Client& c, std::optional<std::string> channel) {
  auto in = inputs(c);
  if (!in) return base::fail(std::move(in).error());
  Gathered out;
  for (bool again = true; again;) {
    again = false;
    std::optional<PendingRow> after;
    for (;;) {
      std::size_t count = 0;
      {
        std::lock_guard lock(c.store_mutex());
        auto rows = pending_page(c.db(), channel, after);
        if (!rows) return base::fail(std::move(rows).error());
        if (rows->empty()) break;
        count = rows->size();
        auto progress = pending_page_apply(c, *in, *rows, out);
        if (!progress) return base::fail(std::move(progress).error());
        if (*progress) again = true;
        after = std::move(rows->back());
      }
      remove_blob_copies(c, out.blobs);
      out.blobs.clear();
      if (count < kPendingPage) break;
    }
  }
  for (auto& n : out.notes) emit(c, std::move(n));
  return {};
}

base::Result<void> retry_waiting(Client& c) {
  std::vector<std::string> channels;
  {
    std::lock_guard lock(c.store_mutex());
    auto st = c.db().prepare(
        "SELECT DISTINCT channel FROM events e WHERE processed=0 OR (processed=2 AND EXISTS "
        "(SELECT 1 FROM keys k WHERE k.channel=e.channel)) ORDER BY channel");
    if (!st) return base::fail(std::move(st).error());
    for (;;) {
      auto more = st->step();
      if (!more) return base::fail(std::move(more).error());
      if (!*more) break;
      auto ch = st->text(0);
      if (!ch) return base::fail(std::move(ch).error());
      channels.push_back(std::move(*ch));
    }
  }
  for (auto& ch : channels) {
    if (auto e = process_pending(c, std::move(ch)); !e) return e;
  }
  return {};
}

}  // namespace client
