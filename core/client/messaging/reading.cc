#include "core/client/messaging/reading.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "core/channel/names.h"
#include "core/client/client.h"
#include "core/client/meta.h"
#include "core/client/sql.h"
#include "core/directory/persons.h"

namespace client {
namespace {

std::string select_messages(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += store::kMessageColumnsJoined;
  sql += " FROM messages m";
  sql += store::kMessageEventJoin;
  sql += ' ';
  sql += rest;
  return sql;
}

// The statements of a page, made once.
const std::string& unnumbered_sql() {
  static const std::string sql =
      select_messages("WHERE m.channel=?1 AND m.thread IS NULL AND m.ord IS NULL "
                      "ORDER BY m.seq DESC LIMIT ?2");
  return sql;
}
const std::string& numbered_before_sql() {
  static const std::string sql = select_messages(
      "WHERE m.channel=?1 AND m.thread IS NULL AND m.ord IS NOT NULL AND m.ord < ?2 "
      "ORDER BY m.ord DESC, m.seq DESC LIMIT ?3");
  return sql;
}
const std::string& numbered_sql() {
  static const std::string sql =
      select_messages("WHERE m.channel=?1 AND m.thread IS NULL AND m.ord IS NOT NULL "
                      "ORDER BY m.ord DESC, m.seq DESC LIMIT ?2");
  return sql;
}

// Appends every row of the prepared, bound statement, each built in its place in `out`.
base::Result<void> read_rows(store::Stmt& st, std::vector<MessageView>& out) {
  for (;;) {
    auto more = st.step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return {};
    if (auto m = store::message_from_row(st, out.emplace_back()); !m) {
      out.pop_back();
      return base::fail(std::move(m).error());
    }
  }
}

base::Result<void> query(store::Db& db, const std::string& sql, std::initializer_list<SqlArg> args,
                         std::vector<MessageView>& out) {
  auto st = db.prepare_cached(sql);
  if (!st) return base::fail(std::move(st).error());
  if (auto b = bind_all(*st, args); !b) return base::fail(std::move(b).error());
  return read_rows(*st, out);
}

// The persons who count for receipts in each of `channels` (every channel of the store
// without a list): recipients without the own person and without AI persons. Called with the
// store lock held.
base::Result<store::ChannelMembers> audience_locked(Client& c,
                                                    const std::set<std::string>* channels) {
  auto person = store::meta_get(c.db(), kMetaPerson);
  if (!person) return base::fail(std::move(person).error());
  if (!*person) return base::fail(base::Error(std::string(kErrNotJoined)));
  const auto cached = c.directory.get();
  static const model::Directory kNoDirectory;
  const model::Directory& dir = cached ? *cached : kNoDirectory;
  std::vector<model::ChannelState> states;
  if (channels) {
    for (const auto& id : *channels) {
      auto one = store::channel(c.db(), id);
      if (!one) return base::fail(std::move(one).error());
      if (*one) states.push_back(std::move(**one));
    }
  } else {
    auto all = store::load_channels(c.db());
    if (!all) return base::fail(std::move(all).error());
    for (auto& ch : *all) states.push_back(std::move(ch.state));
  }
  store::ChannelMembers out;
  for (const auto& ch : states) {
    auto ids = channel::recipients(ch, dir);
    std::erase(ids, **person);
    directory::remove_ai_persons(ids, dir);
    out[ch.id] = std::move(ids);
  }
  return out;
}

// The receipts of own messages, read with the store lock held and in the same read as the
// rows. Only the channels of messages that can carry receipts are read.
base::Result<void> add_receipts(Client& c, std::vector<MessageView>& list) {
  std::set<std::string> channels;
  for (const auto& m : list) {
    if (m.mine && m.n && m.status == store::kStatusSent) channels.insert(m.channel);
  }
  auto audience = audience_locked(c, &channels);
  if (!audience) return base::fail(std::move(audience).error());
  return store::load_receipts(c.db(), list, *audience, read_receipts_on(c));
}

}  // namespace

base::Result<std::vector<MessageView>> messages(Client& c, std::string_view channel,
                                                std::optional<std::int64_t> before,
                                                std::uint32_t limit) {
  // Two statements served by the messages_ord index, in place of one that sorts the whole
  // channel: first the own rows not yet numbered (only without `before`), then the numbered
  // ones, newest first; together the same rows and order as sorting unnumbered rows first.
  std::vector<MessageView> list;
  list.reserve(std::min<std::uint32_t>(limit, 200));  // a hint only: a page is small
  std::vector<MessageView> oldest_first;
  // The rows and their receipts in one read of the store: one snapshot, and one begin and end
  // of a read in place of one for each of the page's statements.
  std::lock_guard lock(c.store_mutex());
  store::ReadTransaction read(c.db());
  if (!before) {
    auto r = query(c.db(), unnumbered_sql(), {channel, std::int64_t{limit}}, list);
    if (!r) return base::fail(std::move(r).error());
  }
  const auto left = static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(list.size());
  if (left > 0) {
    // Two texts rather than "?2 IS NULL OR": the planner only bounds the index by a plain
    // comparison.
    auto r = before ? query(c.db(), numbered_before_sql(), {channel, *before, left}, list)
                    : query(c.db(), numbered_sql(), {channel, left}, list);
    if (!r) return base::fail(std::move(r).error());
  }
  // Oldest first: each row moved once, where swapping them in place would move each three times.
  oldest_first.reserve(list.size());
  for (auto it = list.rbegin(); it != list.rend(); ++it) oldest_first.push_back(std::move(*it));
  if (auto r = add_receipts(c, oldest_first); !r) return base::fail(std::move(r).error());
  return oldest_first;
}

base::Result<std::vector<MessageView>> thread(Client& c, std::string_view root) {
  std::vector<MessageView> list;
  std::lock_guard lock(c.store_mutex());
  store::ReadTransaction read(c.db());
  auto r = query(c.db(),
                 select_messages("WHERE m.id=?1 OR m.thread=?1 "
                                 "ORDER BY (m.id<>?1), (m.n IS NULL), m.n, m.seq"),
                 {root}, list);
  if (!r) return base::fail(std::move(r).error());
  if (auto rr = add_receipts(c, list); !rr) return base::fail(std::move(rr).error());
  return list;
}

base::Result<std::vector<MessageView>> activity(Client& c, std::uint32_t limit) {
  auto person = my_person(c);
  if (!person) return base::fail(std::move(person).error());
  const std::string pattern = "%\"" + *person + "\"%";
  std::vector<MessageView> list;
  std::lock_guard lock(c.store_mutex());
  auto r = query(c.db(),
                 select_messages("WHERE m.mine=0 AND m.deleted=0 AND (m.mentions LIKE ?1 OR "
                                 "m.mentions LIKE '%\"@channel\"%'\n"
                                 "               OR m.thread IN (SELECT id FROM messages WHERE "
                                 "mine=1)) ORDER BY m.ts DESC LIMIT ?2"),
                 {pattern, std::int64_t{limit}}, list);
  if (!r) return base::fail(std::move(r).error());
  return list;
}

base::Result<std::optional<MessageView>> message_by_id(Client& c, std::string_view id) {
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare_cached(select_messages("WHERE m.id=?"));
  if (!st) return base::fail(std::move(st).error());
  if (auto b = bind_all(*st, {id}); !b) return base::fail(std::move(b).error());
  auto more = st->step();
  if (!more) return base::fail(std::move(more).error());
  if (!*more) return std::optional<MessageView>();
  auto m = store::message_from_row(*st);
  if (!m) return base::fail(std::move(m).error());
  return std::optional<MessageView>(std::move(*m));
}

base::Result<store::ChannelMembers> receipt_audience(Client& c) {
  std::lock_guard lock(c.store_mutex());
  return audience_locked(c, nullptr);
}

bool read_receipts_on(Client& c) {
  auto dir = c.directory.get();
  return !dir || dir->settings.read_receipts;
}

}  // namespace client
