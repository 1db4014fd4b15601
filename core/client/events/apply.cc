/*
 * Applies one verified event to the local store. apply_event checks the author, or takes the
 * pooled check's verdict, then sends channel kinds to apply_channel_kind, key shares to
 * apply_key_share and every other kind to apply_message_event. Deleting a channel purges its
 * messages, their index entries and its non-channel events, and leaves the attachment blob ids in
 * the context. Each full-text change goes through fts_change, which writes it at once or queues it
 * in ctx.fts_later for run_fts_changes to replay in order. Notes and blob ids stay in the context,
 * so the caller's transaction decides what survives.
 */
#include "core/client/events/apply.h"

#include "base/crypto/sealed_box.h"
#include "base/log.h"
#include "core/channel/channel_event.h"
#include "core/client/codec.h"
#include "core/client/log.h"
#include "core/client/sql.h"
#include "core/model/content.h"
#include "core/model/event_sign.h"
#include "core/store/rows.h"

namespace client {

namespace {

using model::EventKind;

// Removes a deleted channel's messages, their index entries and its non-channel events; the
// attachment ids go to the context for removal after the commit.
base::Result<void> purge_channel(ApplyCtx& ctx, std::string_view id) {
  // Every row is read before anything changes, so the SELECT has finished stepping before the
  // index removals and DELETEs run on the same connection.
  struct Row {
    std::int64_t rid;
    std::string text;
    std::string files;
  };
  std::vector<Row> rows;
  {
    // Only rows not yet deleted are read. A deleted message's index entry went with its deletion,
    // and a second 'delete' of it would damage the index.
    auto st = ctx.conn.prepare_cached("SELECT rid, text, files FROM messages WHERE channel=? AND deleted=0");
    if (!st) return base::fail(std::move(st).error());
    if (auto e = st->bind(1, id); !e) return e;
    for (;;) {
      auto more = st->step();
      if (!more) return base::fail(std::move(more).error());
      if (!*more) break;
      auto rid = st->int64(0);
      auto text = st->text(1);
      auto files = st->text(2);
      if (!rid) return base::fail(std::move(rid).error());
      if (!text) return base::fail(std::move(text).error());
      if (!files) return base::fail(std::move(files).error());
      rows.push_back({*rid, std::move(*text), std::move(*files)});
    }
  }
  for (const auto& r : rows) {
    if (auto e = fts_remove(ctx, r.rid, r.text); !e) return e;
    // If the files column fails to parse, no blob ids are collected from that row. Its index entry
    // was already removed above.
    auto files = model::FileRef::read_list(r.files);
    if (!files) continue;
    for (auto& f : *files) {
      // Blob ids come from other members' messages and name folders that get removed
      // recursively: anything but a digest would be a path.
      if (is_blob_id(f.blob)) ctx.blobs_to_remove.push_back(std::move(f.blob));
    }
  }
  // Events whose kind starts with "channel." are kept, so the channel's own events stay in
  // `events` after the purge.
  if (auto e = run_sql(ctx.conn, "DELETE FROM messages WHERE channel=?", {id}); !e) return e;
  return run_sql(ctx.conn, "DELETE FROM events WHERE channel=? AND kind NOT LIKE 'channel.%'", {id});
}

base::Result<Processed> apply_channel_kind(ApplyCtx& ctx) {
  const auto& ev = ctx.event;
  // A channel event without a sequence number n is not applied.
  if (!ctx.n) return Processed::not_applied;
  auto existing = store::channel(ctx.conn, ev.channel);
  if (!existing) return base::fail(std::move(existing).error());
  // A create for a channel already in the store is a repeat. It counts as applied and changes
  // nothing, so a re-delivered create cannot reset the state.
  if (ev.kind == EventKind::channel_create && *existing) return Processed::applied;
  auto next = channel::apply_channel_event(*existing, ev);
  if (!next) return base::fail(std::move(next).error());
  // An empty result leaves the stored state as it is, and the event still counts as applied.
  if (!*next) return Processed::applied;
  // The purge runs before put_channel writes the deleted state. Both are statements in the
  // caller's transaction, so a failure in either leaves neither.
  if ((*next)->deleted) {
    if (auto e = purge_channel(ctx, (*next)->id); !e) return base::fail(std::move(e).error());
  }
  if (auto e = put_channel(ctx.conn, **next); !e) return base::fail(std::move(e).error());
  ctx.notes.push_back(ui::Channels{});
  return Processed::applied;
}

base::Result<Processed> apply_key_share(ApplyCtx& ctx) {
  const auto& ev = ctx.event;
  auto share = model::KeyShare::from_value(ev.body);
  if (!share) return base::fail(std::move(share).error());
  const std::int64_t epoch = share->epoch;
  constexpr std::string_view kShared =
      "INSERT OR IGNORE INTO shared(channel,epoch,device) VALUES(?,?,?)";
  // Each device named in the share is recorded as holding the epoch's key, and the author's device
  // is recorded below as well. INSERT OR IGNORE makes repeats harmless.
  for (const auto& [device, sealed] : share->keys) {  // std::map: ascending byte order
    if (auto e = run_sql(ctx.conn, kShared, {ev.channel, epoch, device}); !e) {
      return base::fail(std::move(e).error());
    }
  }
  if (auto e = run_sql(ctx.conn, kShared, {ev.channel, epoch, ev.author}); !e) {
    return base::fail(std::move(e).error());
  }
  // Only a share sealed to this device can yield the key. Otherwise only the holders are recorded.
  auto mine = share->keys.find(std::string(ctx.own_device));
  if (mine == share->keys.end()) return Processed::applied;
  auto known = store::channel_key(ctx.conn, ev.channel, epoch);
  if (!known) return base::fail(std::move(known).error());
  // A key already stored for this epoch is kept, and a later share for the same epoch is not
  // opened.
  if (*known) return Processed::applied;
  auto sealed = decode_base64(mine->second);
  if (!sealed) return base::fail(std::move(sealed).error());
  const std::string label = channel::key_label(ev.channel, share->epoch);
  auto opened = crypto::sealed_box_open(ctx.own_box_secret, *sealed, base::as_bytes(label));
  auto log = logger();
  // A share that does not open is logged and counted as applied rather than failing, so it does
  // not abort the caller's transaction.
  if (!opened) {
    log->warn("llave de {} no se abre: {}", ev.channel, opened.error().display());
    return Processed::applied;
  }
  // A key of another length would be stored for good (INSERT OR IGNORE) and make every read
  // of the channel fail; refuse it so that a correct share can still be stored.
  if (opened->size() != 32) {
    log->warn("llave de {} no se abre: {}", ev.channel, "llave de " +
              std::to_string(opened->size()) + " bytes");
    return Processed::applied;
  }
  // Keys are stored base64-encoded. INSERT OR IGNORE leaves a key already stored for the epoch in
  // place.
  const std::string text = encode_base64(opened->span());
  if (auto e = run_sql(ctx.conn, "INSERT OR IGNORE INTO keys(channel,epoch,key) VALUES(?,?,?)",
                   {ev.channel, epoch, text});
      !e) {
    return base::fail(std::move(e).error());
  }
  ctx.notes.push_back(ui::Channels{});
  return Processed::applied;
}

}  // namespace

namespace {

// These are the two FTS5 statements. A plain insert adds the row's terms, and the special 'delete'
// command removes them, which needs exactly the text that was indexed.
base::Result<void> fts_change(store::Db& db, bool add, std::int64_t rid, std::string_view text) {
  if (add) return run_sql(db, "INSERT INTO msg_fts(rowid, text) VALUES(?,?)", {rid, text});
  return run_sql(db, "INSERT INTO msg_fts(msg_fts, rowid, text) VALUES('delete', ?, ?)", {rid, text});
}

base::Result<void> fts_change(ApplyCtx& ctx, bool add, std::int64_t rid, std::string_view text) {
  // With no queue, the change is made now. Otherwise a copy of the text is queued, because the
  // caller's view may not outlive the batch.
  if (!ctx.fts_later) return fts_change(ctx.conn, add, rid, text);
  ctx.fts_later->push_back({add, rid, std::string(text)});
  return {};
}

}  // namespace

base::Result<void> fts_remove(ApplyCtx& ctx, std::int64_t rid, std::string_view text) {
  return fts_change(ctx, false, rid, text);
}

base::Result<void> fts_add(ApplyCtx& ctx, std::int64_t rid, std::string_view text) {
  return fts_change(ctx, true, rid, text);
}

// The queue is replayed in order, which keeps a remove ahead of the add that follows it for the
// same rid. Replay stops at the first failure.
base::Result<void> run_fts_changes(store::Db& db, const std::vector<FtsChange>& changes) {
  for (const auto& c : changes) {
    if (auto e = fts_change(db, c.add, c.rid, c.text); !e) return e;
  }
  return {};
}

base::Result<void> put_channel(store::Db& db, const model::ChannelState& s) {
  return run_sql(db,
             "INSERT INTO channels(id,json) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET "
             "json=excluded.json",
             {s.id, s.serialize()});
}

// True when the list names this person or the channel-wide mention. An empty list gives false.
bool mentions_me(const std::vector<std::string>& mentions, std::string_view own_person) {
  for (const auto& m : mentions) {
    if (m == own_person || m == kMentionAll) return true;
  }
  return false;
}

base::Result<Processed> apply_event(ApplyCtx& ctx) {
  // On the pooled path, the check pool's verdict is used as it is. Otherwise verify_author runs
  // here against the directory.
  const bool author_ok =
      ctx.checked ? ctx.checked->author_ok : bool(event::verify_author(ctx.event, ctx.directory));
  // An author who fails the check applies nothing, whatever the event's kind.
  if (!author_ok) return Processed::not_applied;
  switch (ctx.event.kind) {
    case EventKind::channel_create:
    case EventKind::channel_update:
    case EventKind::channel_members:
      return apply_channel_kind(ctx);
    case EventKind::key_share:
      return apply_key_share(ctx);
    // apply_message_event handles the four message kinds and counts any other kind as applied with
    // no change.
    default:
      return apply_message_event(ctx);
  }
}

}  // namespace client
