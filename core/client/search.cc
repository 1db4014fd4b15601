#include "core/client/search.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/model/unicode.h"
#include "core/client/client.h"
#include "core/client/sql.h"
#include "core/model/names.h"

namespace client {

std::optional<std::string> fts_query(std::string_view query) {
  std::string out;
  std::u32string word;
  auto flush = [&] {
    if (word.empty()) return;
    // sanitize_name never keeps '"', so a word cannot close its quotes or add syntax.
    std::string kept = model::sanitize_name(text::encode_utf8(word));
    word.clear();
    if (kept.empty()) return;
    if (!out.empty()) out += ' ';
    out += '"';
    out += kept;
    out += "\"*";
  };
  for (char32_t c : text::decode_utf8(query)) {
    if (text::is_white_space(c)) {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  if (out.empty()) return std::nullopt;
  return out;
}

core::Result<std::vector<store::MessageView>> search(Client& c, std::string_view query,
                                                     std::optional<std::string> channel,
                                                     std::uint32_t limit) {
  std::vector<store::MessageView> out;
  auto expr = fts_query(query);
  if (!expr) return out;
  // The rows are chosen first by rowid alone; the snippet, costly on a broad prefix, is made
  // only for the rows kept.
  std::vector<std::int64_t> rids;
  std::lock_guard lock(c.store_mutex());
  {
    auto st = c.db().prepare_cached(
        "SELECT m.rid FROM msg_fts JOIN messages m ON m.rid = msg_fts.rowid\n"
        "             WHERE msg_fts MATCH ?1 AND m.deleted=0 AND (?2 IS NULL OR m.channel=?2) "
        "ORDER BY m.ts DESC LIMIT ?3");
    if (!st) return core::fail(std::move(st).error());
    if (auto b = bind_all(*st, {*expr, opt_arg(channel), std::int64_t{limit}}); !b)
      return core::fail(std::move(b).error());
    for (;;) {
      auto more = st->step();
      if (!more) return core::fail(std::move(more).error());
      if (!*more) break;
      auto rid = st->int64(0);
      if (!rid) return core::fail(std::move(rid).error());
      rids.push_back(*rid);
    }
  }
  if (rids.empty()) return out;
  // One MATCH pass makes the snippets of the kept rows. Starting a pass costs the most on a
  // prefix word (its terms are merged then), so the rows are not looked up one by one: the
  // unary "+" keeps the planner from turning the list into one lookup per row, and the rowid
  // range lets the pass skip what lies outside the kept rows.
  const auto [lo, hi] = std::minmax_element(rids.begin(), rids.end());
  std::string list = "[";
  std::unordered_map<std::int64_t, std::size_t> place;
  for (std::size_t i = 0; i < rids.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(rids[i]);
    place.emplace(rids[i], i);
  }
  list += ']';
  std::string sql = "SELECT ";
  sql += store::kMessageColumns;
  sql += ", snippet(msg_fts, 0, '<mark>', '</mark>', '…', 12), msg_fts.rowid FROM msg_fts "
         "JOIN messages m ON m.rid = msg_fts.rowid WHERE msg_fts MATCH ?1 "
         "AND msg_fts.rowid >= ?2 AND msg_fts.rowid <= ?3 "
         "AND +msg_fts.rowid IN (SELECT value FROM json_each(?4))";
  auto st = c.db().prepare_cached(sql);
  if (!st) return core::fail(std::move(st).error());
  if (auto b = bind_all(*st, {*expr, *lo, *hi, list}); !b) return core::fail(std::move(b).error());
  std::vector<std::optional<store::MessageView>> found(rids.size());
  for (;;) {
    auto more = st->step();
    if (!more) return core::fail(std::move(more).error());
    if (!*more) break;
    auto m = store::message_from_row(*st);
    if (!m) return core::fail(std::move(m).error());
    auto snip = st->opt_text(21);
    if (!snip) return core::fail(std::move(snip).error());
    auto rid = st->int64(22);
    if (!rid) return core::fail(std::move(rid).error());
    auto at = place.find(*rid);
    if (at == place.end()) continue;
    m->snippet = std::move(*snip);
    found[at->second] = std::move(*m);
  }
  // Back into the order the rows were chosen in.
  for (auto& m : found) {
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace client
