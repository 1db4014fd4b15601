#include "core/client/search.h"

#include <mutex>

#include "core/channel/unicode.h"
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
    auto st = c.db().prepare(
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
  std::string sql = "SELECT ";
  sql += store::kMessageColumns;
  sql += ", snippet(msg_fts, 0, '<mark>', '</mark>', '…', 12) FROM msg_fts JOIN messages m "
         "ON m.rid = msg_fts.rowid WHERE msg_fts MATCH ?1 AND msg_fts.rowid = ?2";
  for (std::int64_t rid : rids) {
    auto st = c.db().prepare(sql);
    if (!st) return core::fail(std::move(st).error());
    if (auto b = bind_all(*st, {*expr, rid}); !b) return core::fail(std::move(b).error());
    auto more = st->step();
    if (!more) return core::fail(std::move(more).error());
    if (!*more) continue;
    auto m = store::message_from_row(*st);
    if (!m) return core::fail(std::move(m).error());
    auto snip = st->opt_text(21);
    if (!snip) return core::fail(std::move(snip).error());
    m->snippet = std::move(*snip);
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace client
