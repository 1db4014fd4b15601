#include "core/client/messaging/search.h"

#include <algorithm>
#include <mutex>

#include "core/client/client.h"
#include "core/client/messaging/snippet.h"
#include "core/client/sql.h"
#include "core/model/names.h"
#include "core/model/unicode.h"

namespace client {

std::vector<std::string> fts_words(std::string_view query) {
  std::vector<std::string> out;
  std::u32string word;
  auto flush = [&] {
    if (word.empty()) return;
    // sanitize_name never keeps '"', so a word cannot close its quotes or add syntax.
    std::string kept = model::sanitize_name(text::encode_utf8(word));
    word.clear();
    if (!kept.empty()) out.push_back(std::move(kept));
  };
  for (char32_t c : text::decode_utf8(query)) {
    if (text::is_white_space(c)) {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

namespace {

std::string expression(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += '"';
    out += w;
    out += "\"*";
  }
  return out;
}

}  // namespace

std::optional<std::string> fts_query(std::string_view query) {
  auto words = fts_words(query);
  if (words.empty()) return std::nullopt;
  return expression(words);
}

namespace {

// Every message the expression matches, in the index's order (rising rowids).
constexpr std::string_view kMatchSql = "SELECT rowid FROM msg_fts WHERE msg_fts MATCH ?1";

// The rows of the ids bound to ?1, in that order, those of deleted messages and of other
// channels than ?2 left out.
const std::string& rows_sql() {
  static const std::string sql =
      "SELECT " + std::string(store::kMessageColumnsJoined) +
      " FROM vokra_ids(?1) AS j CROSS JOIN messages m ON m.rid = j.value" +
      std::string(store::kMessageEventJoin) +
      " WHERE m.deleted=0 AND (?2 IS NULL OR m.channel=?2)";
  return sql;
}

// The newest ?3 matching rows: the sort carries only rowids, and the kept rows are then read
// whole in the order chosen (the chosen rows are the outer loop).
const std::string& sorted_sql() {
  static const std::string sql =
      "SELECT " + std::string(store::kMessageColumnsJoined) +
      " FROM (SELECT m.rid AS rid FROM msg_fts JOIN messages m ON m.rid = msg_fts.rowid\n"
      "             WHERE msg_fts MATCH ?1 AND m.deleted=0 AND (?2 IS NULL OR m.channel=?2) "
      "ORDER BY m.ts DESC LIMIT ?3) AS k CROSS JOIN messages m ON m.rid = k.rid" +
      std::string(store::kMessageEventJoin);
  return sql;
}

// The snippet of `m`, the maker made on the first row that needs one.
base::Result<void> add_snippet(store::Db& db, const std::vector<std::string>& words,
                               std::optional<SnippetMaker>& snippets, store::MessageView& m) {
  if (!snippets) {
    auto made = SnippetMaker::create(db, words);
    if (!made) return base::fail(std::move(made).error());
    snippets.emplace(std::move(*made));
  }
  m.snippet = snippets->make(m.text);
  return {};
}

// The search when the expression matches no more than `limit` messages: every one of them that
// is kept is then in the answer, so the rows are read straight from their ids, once each, and
// put in order here, where the sorting statement reads each row twice and builds its sorter.
// False, with `out` in any state, when there are more matches or anything fails: the sorting
// statement then gives the answer, and its errors, as it always does.
bool search_few(store::Db& db, const std::string& expr, const std::optional<std::string>& channel,
                std::uint32_t limit, const std::vector<std::string>& words,
                std::optional<SnippetMaker>& snippets, std::vector<store::MessageView>& out) {
  std::vector<std::int64_t> ids;
  {
    auto st = db.prepare_cached(kMatchSql);
    if (!st || !st->bind(1, expr)) return false;
    for (;;) {
      auto more = st->step();
      if (!more) return false;
      if (!*more) break;
      if (ids.size() == limit) return false;
      std::int64_t id = 0;
      if (!st->try_int64(0, id)) return false;
      ids.push_back(id);
    }
  }
  if (ids.empty()) return true;
  // Newest ids first: times mostly rise with the ids, so the rows then mostly come in the
  // answer's order already.
  std::reverse(ids.begin(), ids.end());
  auto st = db.prepare_cached(rows_sql());
  if (!st || !st->bind_ids(1, ids) || (channel && !st->bind(2, *channel))) return false;
  // The sort key of each row: newest first, equal times in rising rowid order as the sorting
  // statement keeps them (its sorter takes them in the index's order and keeps the first).
  // The rows come in falling rowid order, so a later row has the lower rowid.
  struct Key {
    std::int64_t ts;
    std::ptrdiff_t later;  // minus the row's place
    bool operator<(const Key& o) const { return ts != o.ts ? ts > o.ts : later < o.later; }
  };
  std::vector<Key> keys;
  keys.reserve(ids.size());
  out.reserve(ids.size());
  bool in_order = true;
  for (;;) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    auto& m = out.emplace_back();
    if (!store::message_from_row(*st, m)) return false;
    const Key key{m.ts, -static_cast<std::ptrdiff_t>(keys.size())};
    if (!keys.empty() && !(keys.back() < key)) in_order = false;
    keys.push_back(key);
    if (!add_snippet(db, words, snippets, m)) return false;
  }
  if (!in_order) {
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<store::MessageView> sorted;
    sorted.reserve(out.size());
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    out.swap(sorted);
  }
  return true;
}

}  // namespace

base::Result<std::vector<store::MessageView>> search(Client& c, std::string_view query,
                                                     std::optional<std::string> channel,
                                                     std::uint32_t limit) {
  std::vector<store::MessageView> out;
  const auto words = fts_words(query);
  if (words.empty()) return out;
  const std::string expr = expression(words);
  // Each snippet is made from the row's text in our code rather than by the full-text module,
  // which would run the MATCH a second time.
  std::lock_guard lock(c.store_mutex());
  // Both ways below read one snapshot of the store.
  store::ReadTransaction read(c.db());
  std::optional<SnippetMaker> snippets;
  if (search_few(c.db(), expr, channel, limit, words, snippets, out)) return out;
  out.clear();
  out.reserve(std::min<std::uint32_t>(limit, kSearchLimit));
  auto st = c.db().prepare_cached(sorted_sql());
  if (!st) return base::fail(std::move(st).error());
  if (auto b = bind_all(*st, {expr, opt_arg(channel), std::int64_t{limit}}); !b)
    return base::fail(std::move(b).error());
  for (;;) {
    auto more = st->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) break;
    // Built in its place in the list: a row is never moved.
    auto& m = out.emplace_back();
    if (auto r = store::message_from_row(*st, m); !r) return base::fail(std::move(r).error());
    if (auto r = add_snippet(c.db(), words, snippets, m); !r)
      return base::fail(std::move(r).error());
  }
  return out;
}

}  // namespace client
