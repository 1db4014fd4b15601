/*
 * Reads messages out of the store for display: a channel page, a thread, the activity list and
 * single messages, each built on the shared column list and row decoder. Pages and threads then
 * gain receipts. For those, the audience per channel and the read-receipt setting are read outside
 * the store lock, because computing the audience takes that lock itself.
 */
#include "core/client/reading.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/channel/names.h"
#include "core/client/client.h"
#include "core/client/meta.h"
#include "core/client/sql.h"
#include "core/directory/persons.h"

namespace client {
namespace {

// Every query starts with the same column list, so store::message_from_row can decode the rows of
// any of them.
std::string select_messages(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += store::kMessageColumns;
  sql += " FROM messages m ";
  sql += rest;
  return sql;
}

// Appends every row of the prepared, bound statement.
core::Result<void> read_rows(store::Stmt& st, std::vector<MessageView>& out) {
  for (;;) {
    auto more = st.step();
    if (!more) return core::fail(std::move(more).error());
    if (!*more) return {};
    auto m = store::message_from_row(st);
    if (!m) return core::fail(std::move(m).error());
    out.push_back(std::move(*m));
  }
}

// Prepares the statement, binds args in order and appends every row to out; rows already in out
// are kept.
core::Result<void> query(store::Db& db, const std::string& sql, std::initializer_list<SqlArg> args,
                         std::vector<MessageView>& out) {
  auto st = db.prepare(sql);
  if (!st) return core::fail(std::move(st).error());
  if (auto b = bind_all(*st, args); !b) return core::fail(std::move(b).error());
  return read_rows(*st, out);
}

// The receipts of own messages, with the audience and the setting read before the store lock.
core::Result<std::vector<MessageView>> with_receipts(Client& c, std::vector<MessageView> list) {
  // Both values are read before the lock: receipt_audience takes store_mutex itself, and locking
  // the same std::mutex again on this thread is undefined behaviour.
  auto audience = receipt_audience(c);
  if (!audience) return core::fail(std::move(audience).error());
  const bool read_on = read_receipts_on(c);
  std::lock_guard lock(c.store_mutex());
  if (auto r = store::load_receipts(c.db(), list, *audience, read_on); !r) {
    return core::fail(std::move(r).error());
  }
  return list;
}

}  // namespace

core::Result<std::vector<MessageView>> messages(Client& c, std::string_view channel,
                                                std::optional<std::int64_t> before,
                                                std::uint32_t limit) {
  // Two statements served by the messages_ord index, in place of one that sorts the whole
  // channel: first the own rows not yet numbered (only without `before`), then the numbered
  // ones, newest first; together the same rows and order as sorting unnumbered rows first.
  std::vector<MessageView> list;
  {
    std::lock_guard lock(c.store_mutex());
    // With `before`, the page is older history, so the unnumbered own rows, which sort as newest,
    // are left out.
    if (!before) {
      auto r = query(c.db(),
                     select_messages("WHERE m.channel=?1 AND m.thread IS NULL AND m.ord IS NULL "
                                     "ORDER BY m.seq DESC LIMIT ?2"),
                     {channel, std::int64_t{limit}}, list);
      if (!r) return core::fail(std::move(r).error());
    }
    // For limit 50 and 12 unnumbered rows found, left is 38. When the first query already filled
    // the page, the numbered query is not run.
    const auto left = static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(list.size());
    if (left > 0) {
      auto r = query(c.db(),
                     select_messages("WHERE m.channel=?1 AND m.thread IS NULL AND m.ord IS NOT NULL "
                                     "AND (?2 IS NULL OR m.ord < ?2) "
                                     "ORDER BY m.ord DESC, m.seq DESC LIMIT ?3"),
                     {channel, opt_arg(before), left}, list);
      if (!r) return core::fail(std::move(r).error());
    }
  }
  // Both queries collect newest first; reversing gives oldest first, with the unnumbered rows at
  // the end.
  std::reverse(list.begin(), list.end());
  return with_receipts(c, std::move(list));
}

core::Result<std::vector<MessageView>> thread(Client& c, std::string_view root) {
  std::vector<MessageView> list;
  {
    std::lock_guard lock(c.store_mutex());
    // The root comes first (its m.id<>?1 is 0), then numbered replies in n order, then unnumbered
    // ones; seq breaks ties.
    auto r = query(c.db(),
                   select_messages("WHERE m.id=?1 OR m.thread=?1 "
                                   "ORDER BY (m.id<>?1), (m.n IS NULL), m.n, m.seq"),
                   {root}, list);
    if (!r) return core::fail(std::move(r).error());
  }
  return with_receipts(c, std::move(list));
}

// Other people's undeleted messages that mention this person or @channel, or that sit in a thread
// rooted at an own message; newest first, with no receipts and no reversal.
core::Result<std::vector<MessageView>> activity(Client& c, std::uint32_t limit) {
  auto person = my_person(c);
  if (!person) return core::fail(std::move(person).error());
  // The person's id is matched in quotes inside the mentions text; person p1 gives %"p1"%.
  const std::string pattern = "%\"" + *person + "\"%";
  std::vector<MessageView> list;
  std::lock_guard lock(c.store_mutex());
  auto r = query(c.db(),
                 select_messages("WHERE m.mine=0 AND m.deleted=0 AND (m.mentions LIKE ?1 OR "
                                 "m.mentions LIKE '%\"@channel\"%'\n"
                                 "               OR m.thread IN (SELECT id FROM messages WHERE "
                                 "mine=1)) ORDER BY m.ts DESC LIMIT ?2"),
                 {pattern, std::int64_t{limit}}, list);
  if (!r) return core::fail(std::move(r).error());
  return list;
}

core::Result<std::optional<MessageView>> message_by_id(Client& c, std::string_view id) {
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare(select_messages("WHERE m.id=?"));
  if (!st) return core::fail(std::move(st).error());
  if (auto b = bind_all(*st, {id}); !b) return core::fail(std::move(b).error());
  auto more = st->step();
  if (!more) return core::fail(std::move(more).error());
  // No row gives an empty optional, not an error; only the first row is read.
  if (!*more) return std::optional<MessageView>();
  auto m = store::message_from_row(*st);
  if (!m) return core::fail(std::move(m).error());
  return std::optional<MessageView>(std::move(*m));
}

core::Result<store::ChannelMembers> receipt_audience(Client& c) {
  auto person = my_person(c);
  if (!person) return core::fail(std::move(person).error());
  auto cached = c.directory.get();
  // No cached directory counts as an empty one, so recipients are computed against no persons.
  const model::Directory dir = cached ? *cached : model::Directory{};
  std::vector<store::ChannelEntry> channels;
  {
    // Only the channel list is read under the lock; recipients are worked out after it is
    // released.
    std::lock_guard lock(c.store_mutex());
    auto all = store::load_channels(c.db());
    if (!all) return core::fail(std::move(all).error());
    channels = std::move(*all);
  }
  store::ChannelMembers out;
  for (const auto& ch : channels) {
    auto ids = channel::recipients(ch.state, dir);
    // Own receipts are not counted, and neither are the directory's AI persons.
    std::erase(ids, *person);
    directory::remove_ai_persons(ids, dir);
    out[ch.state.id] = std::move(ids);
  }
  return out;
}

bool read_receipts_on(Client& c) {
  auto dir = c.directory.get();
  // Without a cached directory, read receipts count as on.
  return !dir || dir->settings.read_receipts;
}

}  // namespace client
