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

base::Result<std::vector<store::MessageView>> search(Client& c, std::string_view query,
                                                     std::optional<std::string> channel,
                                                     std::uint32_t limit) {
  std::vector<store::MessageView> out;
  const auto words = fts_words(query);
  if (words.empty()) return out;
  const std::string expr = expression(words);
  // The sort carries only rowids; the kept rows are then read whole, in the order chosen (the
  // chosen rows are the outer loop), and each snippet is made from the row's text in our code
  // rather than by the full-text module, which would run the MATCH a second time.
  std::lock_guard lock(c.store_mutex());
  std::optional<SnippetMaker> snippets;
  out.reserve(std::min<std::uint32_t>(limit, kSearchLimit));
  std::string sql = "SELECT ";
  sql += store::kMessageColumns;
  sql +=
      " FROM (SELECT m.rid AS rid FROM msg_fts JOIN messages m ON m.rid = msg_fts.rowid\n"
      "             WHERE msg_fts MATCH ?1 AND m.deleted=0 AND (?2 IS NULL OR m.channel=?2) "
      "ORDER BY m.ts DESC LIMIT ?3) AS k CROSS JOIN messages m ON m.rid = k.rid";
  auto st = c.db().prepare_cached(sql);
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
    if (!snippets) {
      auto made = SnippetMaker::create(c.db(), words);
      if (!made) return base::fail(std::move(made).error());
      snippets.emplace(std::move(*made));
    }
    m.snippet = snippets->make(m.text);
  }
  return out;
}

}  // namespace client
