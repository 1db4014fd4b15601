// The message kinds of apply_event: msg, msg.edit, msg.delete and reaction.
#include <algorithm>
#include <map>

#include "base/clock.h"
#include "base/json/writer.h"
#include "core/channel/channel_event.h"
#include "core/client/events/apply.h"
#include "core/client/events/body_crypto.h"
#include "core/client/sql.h"
#include "core/directory/lookup.h"
#include "core/model/content.h"
#include "core/store/rows.h"

namespace client {

namespace {

using model::EventKind;

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_len(unsigned char lead) {
  // Lead-byte classes are 0xxxxxxx for one byte, 110xxxxx for two, 1110xxxx for three and 11110xxx
  // for four. For example, 0xC3 >> 5 is 6, so its length is 2. Continuation bytes and 0xF8–0xFF
  // count as 1, so a scan always moves forward.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The first `count` scalar values of `s`.
std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t pos = 0;
  // Each step skips a whole sequence, so the cut never splits one. A sequence cut short at the end
  // can push pos past the size, hence the min. For "ñab" with count 2, pos goes 0→2→3 and the
  // result is "ña".
  for (std::size_t i = 0; i < count && pos < s.size(); ++i) {
    pos += utf8_len(static_cast<unsigned char>(s[pos]));
  }
  return std::string(s.substr(0, std::min(pos, s.size())));
}

std::uint32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  // A one-byte sequence, or one cut short by the end of s, yields its lead byte as is. Otherwise
  // the lead keeps its low 7−len bits and each continuation byte adds six more: 0xC3 0xA1 gives
  // (0x03<<6)|0x21 = 0xE1.
  if (len == 1 || pos + len > s.size()) return b(0);
  std::uint32_t cp = b(0) & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return cp;
}

// This is the Unicode White_Space set: tab through carriage return, space, NEL, no-break space,
// ogham space, the general-punctuation spaces, the line and paragraph separators, and ideographic
// space.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// An empty string counts as blank.
bool blank(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = utf8_len(static_cast<unsigned char>(s[pos]));
    if (!is_unicode_space(decode_at(s, pos, len))) return false;
    pos += len;
  }
  return true;
}

std::string preview_of(const model::MsgContent& m) {
  // A whitespace-only text previews as its first file's name, or as empty when there are no files.
  // Any other text previews as its first kPreviewChars scalar values.
  if (blank(m.text)) return m.files.empty() ? std::string() : m.files.front().name;
  return first_chars(m.text, kPreviewChars);
}

bool is_admin(const model::Directory& dir, std::string_view person) {
  auto p = directory::find_person(dir, person);
  return p && p->role == model::Role::admin;
}

template <class T>
base::Result<std::optional<T>> open_content(ApplyCtx& ctx) {
  // The body opened ahead by the check pool is handed over when there is one, and so is the
  // batch's key memo. An empty result stays empty here, and every caller turns it into
  // waiting_key.
  OpenedBody* ahead = ctx.checked && ctx.checked->body ? &*ctx.checked->body : nullptr;
  auto plain = decrypt_body(ctx.conn, ctx.event.channel, ctx.event.enc, ahead,
                            ctx.memo ? &ctx.memo->keys : nullptr);
  if (!plain) return base::fail(std::move(plain).error());
  if (!*plain) return std::optional<T>();
  auto content = T::from_slice(**plain);
  if (!content) return base::fail(std::move(content).error());
  return std::optional<T>(std::move(*content));
}

// Produces a JSON array of the strings in their order. An empty list gives [].
std::string string_list_json(const std::vector<std::string>& list) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
  return out;
}

// Built from each FileRef's own serialization. reimport compares this string with the stored files
// column.
std::string files_json(const std::vector<model::FileRef>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    files[i].serialize(out);
  }
  out += ']';
  return out;
}

// A stored message as edits, deletions and re-imports see it.
struct Row {
  std::int64_t rid = 0;
  std::string text;
  std::string person;
  std::string files;
  bool deleted = false;
};

// Only the first row the query returns is read. The query must select rid, text, person, files and
// deleted, in that order.
base::Result<std::optional<Row>> find_row(store::Db& db, std::string_view sql,
                                          std::initializer_list<SqlArg> args) {
  auto st = db.prepare_cached(sql);
  if (!st) return base::fail(std::move(st).error());
  if (auto e = bind_all(*st, args); !e) return base::fail(std::move(e).error());
  auto more = st->step();
  if (!more) return base::fail(std::move(more).error());
  if (!*more) return std::optional<Row>();
  Row r;
  auto rid = st->int64(0);
  auto text = st->text(1);
  auto person = st->text(2);
  auto files = st->text(3);
  auto deleted = st->int64(4);
  // If any column read failed, the error of the first failing column is returned.
  for (const base::Error* e : {rid ? nullptr : &rid.error(), text ? nullptr : &text.error(),
                               person ? nullptr : &person.error(),
                               files ? nullptr : &files.error(),
                               deleted ? nullptr : &deleted.error()}) {
    if (e) return base::fail(*e);
  }
  r.rid = *rid;
  r.text = std::move(*text);
  r.person = std::move(*person);
  r.files = std::move(*files);
  r.deleted = *deleted != 0;
  return std::optional<Row>(std::move(r));
}

base::Result<std::optional<Row>> row_by_id(store::Db& db, std::string_view id) {
  return find_row(db, "SELECT rid, text, person, files, deleted FROM messages WHERE id=?", {id});
}

base::Result<std::optional<std::string>> column_text(store::Db& db, std::string_view sql,
                                                     std::int64_t rid) {
  auto st = db.prepare_cached(sql);
  if (!st) return base::fail(std::move(st).error());
  if (auto e = st->bind(1, rid); !e) return base::fail(std::move(e).error());
  auto more = st->step();
  if (!more) return base::fail(std::move(more).error());
  if (!*more) return std::optional<std::string>();
  return st->opt_text(0);
}

// Message kinds aimed at a deleted channel change nothing: its purge must not be undone by a
// re-delivered event.
base::Result<bool> channel_deleted(ApplyCtx& ctx, std::string_view id) {
  // The memo keeps one entry for each channel asked about in this batch, deleted or not, so each
  // channel's state is read from the store once.
  if (ctx.memo) {
    for (const auto& [channel, deleted] : ctx.memo->deleted) {
      if (channel == id) return deleted;
    }
  }
  auto s = store::channel(ctx.conn, id);
  if (!s) return base::fail(std::move(s).error());
  const bool deleted = *s && (*s)->deleted;
  if (ctx.memo) ctx.memo->deleted.emplace_back(std::string(id), deleted);
  return deleted;
}

// Shows a hidden channel again once it gets a message of someone else's.
base::Result<void> show_channel(ApplyCtx& ctx, std::string_view id) {
  // A channel already shown in this batch is skipped. The UPDATE only touches a row that is still
  // hidden.
  if (ctx.memo && std::find(ctx.memo->shown.begin(), ctx.memo->shown.end(), id) != ctx.memo->shown.end()) {
    return {};
  }
  if (auto e = run_sql(ctx.conn, "UPDATE channels SET hidden=0 WHERE id=? AND hidden=1", {id}); !e) {
    return e;
  }
  if (ctx.memo) ctx.memo->shown.emplace_back(id);
  return {};
}

base::Result<Processed> reimport(ApplyCtx& ctx, const model::MsgContent& m, const Row& row) {
  const std::string files = files_json(m.files);
  // A re-import with the same text and files changes nothing. Otherwise only text and files are
  // replaced, and the row keeps its rid, person and ord.
  if (m.text == row.text && files == row.files) return Processed::applied;
  // A deleted row keeps its emptied text: re-importing must not bring it back.
  if (row.deleted) return Processed::applied;
  // The index order is: remove the old text, update the row, then add the new text.
  if (auto e = fts_remove(ctx, row.rid, row.text); !e) return base::fail(std::move(e).error());
  if (auto e = run_sql(ctx.conn, "UPDATE messages SET text=?, files=? WHERE rid=?",
                       {m.text, files, row.rid});
      !e) {
    return base::fail(std::move(e).error());
  }
  if (auto e = fts_add(ctx, row.rid, m.text); !e) return base::fail(std::move(e).error());
  ctx.notes.push_back(ui::Changed{ctx.event.channel});
  return Processed::applied;
}

base::Result<Processed> apply_msg(ApplyCtx& ctx) {
  const auto& ev = ctx.event;
  {
    // An id already stored means a repeated delivery: it counts as applied, with no change and no
    // note.
    auto st = ctx.conn.prepare_cached("SELECT 1 FROM messages WHERE id=?");
    if (!st) return base::fail(std::move(st).error());
    if (auto e = st->bind(1, ctx.event_id); !e) return base::fail(std::move(e).error());
    auto found = st->step();
    if (!found) return base::fail(std::move(found).error());
    if (*found) return Processed::applied;
  }
  auto opened = open_content<model::MsgContent>(ctx);
  if (!opened) return base::fail(std::move(opened).error());
  if (!*opened) return Processed::waiting_key;
  model::MsgContent& m = **opened;

  // The message counts as an import only if the body has an import field, the sender is an admin,
  // the content carries import data, and its author is in the directory. Otherwise it is stored as
  // the sender's own message.
  const bool imported = ev.body.is_object() && ev.body.find("import") != nullptr &&
                        is_admin(ctx.directory, ev.person) && m.imported &&
                        directory::find_person(ctx.directory, m.imported->author).has_value();
  if (imported) {
    auto prior = find_row(ctx.conn,
                          "SELECT rid, text, person, files, deleted FROM messages "
                          "WHERE channel=? AND imp_id=?",
                          {ev.channel, m.imported->id});
    if (!prior) return base::fail(std::move(prior).error());
    // A message imported earlier into this channel under the same import id is updated in place
    // rather than stored twice.
    if (*prior) return reimport(ctx, m, **prior);
  }
  std::optional<model::ScreenShare> screen;
  std::optional<model::Call> call;
  // Screen and call records are kept only when they name the sending device, and a call also needs
  // a non-empty id. Imports never keep them.
  if (!imported) {
    if (m.screen && m.screen->device == ev.author) screen = m.screen;
    if (m.call && m.call->device == ev.author && !m.call->id.empty()) call = m.call;
  }
  // An import is stored under its original author and time. The author column still gets the
  // sending device.
  const std::string person = imported ? m.imported->author : ev.person;
  const std::int64_t ts = imported ? m.imported->ts : ev.ts;
  const bool mine = person == ctx.own_person;
  // Imports sort by their original timestamp. Live messages sort by kOrdBase + n, so n = 7 gives
  // 1000000000000007, which is above any import timestamp smaller than kOrdBase. Without n, ord is
  // null.
  std::optional<std::int64_t> ord;
  if (imported) {
    ord = m.imported->ts;
  } else if (ctx.n) {
    ord = kOrdBase + *ctx.n;
  }
  const std::string files = files_json(m.files);
  const std::string mentions = string_list_json(m.mentions);
  std::optional<std::string> screen_json, call_json;
  if (screen) screen_json = screen->serialize();
  if (call) call_json = call->serialize();
  std::optional<std::string> imp, imp_id;
  if (imported) {
    imp = m.imported->src;
    imp_id = m.imported->id;
  }
  if (auto e = run_sql(
          ctx.conn,
          "INSERT INTO messages(id,channel,person,author,ts,n,seq,thread,text,files,mentions,"
          "mine,reply_to,imp,imp_id,ord,screen,call) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {ctx.event_id, ev.channel, person, ev.author, ts, opt_arg(ctx.n),
           static_cast<std::int64_t>(ev.seq), opt_arg(m.thread), m.text, files, mentions,
           std::int64_t{mine ? 1 : 0}, opt_arg(m.reply_to), opt_arg(imp), opt_arg(imp_id),
           opt_arg(ord), opt_arg(screen_json), opt_arg(call_json)});
      !e) {
    return base::fail(std::move(e).error());
  }
  // The row id must be read straight after the INSERT, before another insert on the connection
  // replaces it.
  const std::int64_t rid = last_rowid(ctx.conn);
  if (auto e = fts_add(ctx, rid, m.text); !e) return base::fail(std::move(e).error());
  // A reply raises its parent's reply count and latest reply time. MAX keeps last_reply from
  // moving backwards when replies arrive out of order. If the parent row is missing, the UPDATE
  // changes nothing.
  if (m.thread) {
    if (auto e = run_sql(ctx.conn,
                         "UPDATE messages SET replies=replies+1, "
                         "last_reply=MAX(COALESCE(last_reply,0),?) WHERE id=?",
                         {ev.ts, *m.thread});
        !e) {
      return base::fail(std::move(e).error());
    }
  }
  // An import only signals a change. It produces no unhiding, call note or message note.
  if (imported) {
    ctx.notes.push_back(ui::Changed{ev.channel});
    return Processed::applied;
  }
  // Only a message from someone else brings a hidden channel back.
  if (!mine) {
    if (auto e = show_channel(ctx, ev.channel); !e) return base::fail(std::move(e).error());
  }
  if (call) {
    // The call is recent when the event is less than kRecentCallMs (120000 ms, two minutes) old by
    // the local clock.
    ctx.notes.push_back(ui::Call{ev.channel, std::string(ctx.event_id), ev.person, ev.author,
                                 *call, mine, base::now_ms() - ev.ts < kRecentCallMs});
  }
  ui::Message note;
  note.channel = ev.channel;
  note.id = std::string(ctx.event_id);
  note.person = ev.person;
  note.thread = m.thread;
  note.mention = mentions_me(m.mentions, ctx.own_person);
  note.preview = preview_of(m);
  if (screen) {
    note.special = "screen";
  } else if (call) {
    note.special = "call";
  }
  // mine needs both this person and this very device. own holds for any device of this person.
  note.mine = mine && ev.author == ctx.own_device;
  note.own = mine;
  // A message counts as recent when it is less than kRecentMessageMs (21600000 ms, six hours) old.
  note.recent = base::now_ms() - ev.ts < kRecentMessageMs;
  ctx.notes.push_back(std::move(note));
  return Processed::applied;
}

// What a record change in an edit leaves: the record to store, or nothing when refused.
template <class T>
base::Result<std::optional<T>> accepted_record(ApplyCtx& ctx, const T& edit, std::int64_t rid,
                                               std::string_view sql) {
  // The change is accepted only when the stored record exists, both it and the edit name the
  // sending device, and their ids match. A missing or unparsable column refuses the change.
  auto text = column_text(ctx.conn, sql, rid);
  if (!text) return base::fail(std::move(text).error());
  std::optional<T> stored;
  if constexpr (std::is_same_v<T, model::Call>) {
    stored = store::parse_call_column(*text);
  } else {
    stored = store::parse_screen_column(*text);
  }
  if (!stored || stored->device != ctx.event.author || edit.device != ctx.event.author ||
      stored->id != edit.id) {
    return std::optional<T>();
  }
  return stored;
}

base::Result<Processed> apply_edit(ApplyCtx& ctx) {
  const auto& ev = ctx.event;
  auto opened = open_content<model::EditContent>(ctx);
  if (!opened) return base::fail(std::move(opened).error());
  if (!*opened) return Processed::waiting_key;
  const model::EditContent& edit = **opened;
  auto found = row_by_id(ctx.conn, edit.target);
  if (!found) return base::fail(std::move(found).error());
  // If the target message is not stored, the edit is not applied.
  if (!*found) return Processed::not_applied;
  const Row& row = **found;
  // Only the message's own person may edit it. Anyone else's edit counts as applied with no
  // change.
  if (row.person != ev.person) return Processed::applied;
  // A deleted row keeps its emptied text and has no index entry; only a record change may
  // still land, so that a deleted call or share can be closed.
  const bool deleted = row.deleted;
  // The old index entry goes now and the resulting text is added back at the end. Every path for a
  // live row that does not fail therefore reaches fts_add, even when nothing was changed.
  if (!deleted) {
    if (auto e = fts_remove(ctx, row.rid, row.text); !e) return base::fail(std::move(e).error());
  }
  std::string now_text = row.text;
  bool changed_row = false;
  // A record without its own end time takes the edit event's timestamp.
  const std::int64_t at_default = ev.ts;
  if (edit.screen) {
    auto ok = accepted_record(ctx, *edit.screen, row.rid, "SELECT screen FROM messages WHERE rid=?");
    if (!ok) return base::fail(std::move(ok).error());
    if (*ok) {
      const auto rec = screen::rebuild_record(*edit.screen, edit.screen->ended.value_or(at_default));
      auto e = deleted ? run_sql(ctx.conn, "UPDATE messages SET screen=? WHERE rid=?",
                                 {rec.serialize(), row.rid})
                       : run_sql(ctx.conn, "UPDATE messages SET text=?, screen=? WHERE rid=?",
                                 {edit.text, rec.serialize(), row.rid});
      if (!e) return base::fail(std::move(e).error());
      if (!deleted) now_text = edit.text;
      changed_row = true;
    }
  } else if (edit.call) {
    auto ok = accepted_record(ctx, *edit.call, row.rid, "SELECT call FROM messages WHERE rid=?");
    if (!ok) return base::fail(std::move(ok).error());
    if (*ok) {
      model::Call rec;
      // "live" and "ringing" keep the stored record and change only its state. Every other state
      // rebuilds the record with an end time.
      if (edit.call->state == "live" || edit.call->state == "ringing") {
        rec = **ok;
        rec.state = edit.call->state;
      } else {
        rec = call::rebuild_record(**ok, edit.call->state, edit.call->ended.value_or(at_default));
      }
      auto e = deleted ? run_sql(ctx.conn, "UPDATE messages SET call=? WHERE rid=?",
                                 {rec.serialize(), row.rid})
                       : run_sql(ctx.conn, "UPDATE messages SET text=?, call=? WHERE rid=?",
                                 {edit.text, rec.serialize(), row.rid});
      if (!e) return base::fail(std::move(e).error());
      if (!deleted) now_text = edit.text;
      changed_row = true;
      ctx.notes.push_back(ui::Call{ev.channel, edit.target, ev.person, ev.author, rec,
                                   ev.person == ctx.own_person,
                                   base::now_ms() - ev.ts < kRecentCallMs});
    }
  } else if (!deleted) {
    if (auto e = run_sql(ctx.conn, "UPDATE messages SET text=?, edited=? WHERE rid=?",
                         {edit.text, ev.ts, row.rid});
        !e) {
      return base::fail(std::move(e).error());
    }
    now_text = edit.text;
    changed_row = true;
  }
  // A deleted row gets no index entry back. It gets a note only when its record changed.
  if (deleted) {
    if (changed_row) ctx.notes.push_back(ui::Changed{ev.channel});
    return Processed::applied;
  }
  if (auto e = fts_add(ctx, row.rid, now_text); !e) return base::fail(std::move(e).error());
  ctx.notes.push_back(ui::Changed{ev.channel});
  return Processed::applied;
}

base::Result<Processed> apply_delete(ApplyCtx& ctx) {
  const auto& ev = ctx.event;
  const json::Value* target = ev.body.is_object() ? ev.body.find("target") : nullptr;
  // The target is read from the body without decrypting it. A missing or non-string target is an
  // error, not a refusal.
  if (!target || !target->is_string()) return base::fail(base::Error(std::string(kErrTarget)));
  auto found = row_by_id(ctx.conn, target->as_string());
  if (!found) return base::fail(std::move(found).error());
  if (!*found) return Processed::not_applied;
  const Row& row = **found;
  // The message's own person or a directory admin may delete it. Anyone else's delete counts as
  // applied with no change.
  if (row.person != ev.person && !is_admin(ctx.directory, ev.person)) return Processed::applied;
  // Its index entry went with the first deletion; a second 'delete' would damage the index.
  if (row.deleted) return Processed::applied;
  if (auto e = fts_remove(ctx, row.rid, row.text); !e) return base::fail(std::move(e).error());
  // Text and files are emptied but the row stays, so later edits, reactions and re-imports still
  // find it by id.
  if (auto e = run_sql(ctx.conn, "UPDATE messages SET text='', files='[]', deleted=1 WHERE rid=?",
                       {row.rid});
      !e) {
    return base::fail(std::move(e).error());
  }
  ctx.notes.push_back(ui::Changed{ev.channel});
  return Processed::applied;
}

base::Result<Processed> apply_reaction(ApplyCtx& ctx) {
  const auto& ev = ctx.event;
  auto opened = open_content<model::ReactionContent>(ctx);
  if (!opened) return base::fail(std::move(opened).error());
  if (!*opened) return Processed::waiting_key;
  const model::ReactionContent& r = **opened;
  std::string current;
  {
    auto st = ctx.conn.prepare_cached("SELECT reactions FROM messages WHERE id=?");
    if (!st) return base::fail(std::move(st).error());
    if (auto e = st->bind(1, r.target); !e) return base::fail(std::move(e).error());
    auto more = st->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return Processed::not_applied;
    auto text = st->text(0);
    if (!text) return base::fail(std::move(text).error());
    current = std::move(*text);
  }
  // A reactions column that does not parse is treated as having no reactions.
  auto parsed = model::read_string_list_map(current);
  std::map<std::string, std::vector<std::string>> map;
  if (parsed) map = std::move(*parsed);
  // The emoji key is cut to kEmojiChars scalar values. The person is removed first, so reacting
  // twice leaves one entry and turning it off removes it. Emoji left with no one are dropped.
  auto& list = map[first_chars(r.emoji, kEmojiChars)];
  std::erase(list, ev.person);
  if (r.on) list.push_back(ev.person);
  std::erase_if(map, [](const auto& kv) { return kv.second.empty(); });
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // std::map yields the keys in byte order, so the same reactions always serialize the same way.
  for (const auto& [emoji, persons] : map) {
    w.key(emoji);
    w.begin_array();
    for (const auto& p : persons) w.string(p);
    w.end_array();
  }
  w.end_object();
  if (auto e = run_sql(ctx.conn, "UPDATE messages SET reactions=? WHERE id=?", {out, r.target}); !e) {
    return base::fail(std::move(e).error());
  }
  ctx.notes.push_back(ui::Changed{ev.channel});
  return Processed::applied;
}

}  // namespace

base::Result<Processed> apply_message_event(ApplyCtx& ctx) {
  // This check runs before any content is opened, so an event for a deleted channel is dropped
  // without needing its key.
  auto gone = channel_deleted(ctx, ctx.event.channel);
  if (!gone) return base::fail(std::move(gone).error());
  if (*gone) return Processed::applied;
  switch (ctx.event.kind) {
    case EventKind::msg: return apply_msg(ctx);
    case EventKind::msg_edit: return apply_edit(ctx);
    case EventKind::msg_delete: return apply_delete(ctx);
    case EventKind::reaction: return apply_reaction(ctx);
    // Any other kind reaching this point changes nothing and counts as applied.
    default: return Processed::applied;
  }
}

}  // namespace client
