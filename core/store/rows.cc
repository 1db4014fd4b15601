/*
 * Reads the rows of a space store into model records: meta values, channel states and entries,
 * channel keys, messages and the receipt counts of messages. Lookups go through query or each_row,
 * which take prepare_cached statements. A repeated read therefore reuses the parsed statement,
 * which is reset when the Stmt goes away. message_from_row reads a message row by column position,
 * and load_receipts then fills in delivery and read counts for the messages already read. Channel
 * key bytes, the decoded buffer and the base64 text they came from are wiped with sodium_memzero
 * once used.
 */
#include "core/store/rows.h"

#include <sodium.h>

#include <algorithm>
#include <map>


#include "base/encoding.h"
#include "base/json/record.h"

namespace store {
namespace {

// The column positions of kMessageColumns.
enum Col : int {
  // message_from_row reads columns by these positions, so a column added to the message query
  // needs its enumerator at the same place here.
  kId, kChannel, kPerson, kTs, kN, kThread, kText, kFiles, kMentions, kEdited, kDeleted,
  kReactions, kReplies, kLastReply, kMine, kState, kReplyTo, kImp, kOrd, kScreen, kCall,
};

// A statement with its text parameters bound in order.
template <class... Texts>
base::Result<Stmt> query(Db& db, std::string_view sql, const Texts&... params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return stmt;
  int i = 0;
  base::Result<void> bound;
  ((bound = bound ? stmt->bind(++i, params) : bound), ...);
  if (!bound) return base::fail(std::move(bound).error());
  return stmt;
}

// A NULL state counts as sent. State 0 maps to pending and 3 to failed, and any other value maps
// to sent.
std::string_view status_of(std::optional<std::int64_t> state) {
  if (!state) return kStatusSent;
  if (*state == 0) return kStatusPending;
  if (*state == 3) return kStatusFailed;
  return kStatusSent;
}

// Calls `fn` on every row of `sql` with its text parameters bound in order; the first
// failure (of a step or of `fn`) ends the walk.
template <class Fn, class... Texts>
base::Result<void> each_row(Db& db, std::string_view sql, Fn&& fn, const Texts&... params) {
  // The cached statement is reset when stmt leaves scope, whether the walk ends at the last row or
  // on an error.
  auto stmt = query(db, sql, params...);
  if (!stmt) return base::fail(std::move(stmt).error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return {};
    if (auto e = fn(*stmt); !e) return e;
  }
}

// A value that fails to parse gives T's empty value, so a malformed JSON list leaves the field
// empty instead of failing the whole row.
template <class T>
T read_or_empty(base::Result<T> v) {
  return v ? std::move(*v) : T{};
}

// Gives no value both for an SQL NULL and for text that T::from_str rejects.
template <class T>
std::optional<T> read_or_none(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto v = T::from_str(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// Wipes the key bytes so they do not stay in freed memory.
ChannelKey::~ChannelKey() { sodium_memzero(bytes.data(), bytes.size()); }

base::Result<ChannelKey> decode_channel_key(std::string_view text) {
  // Trailing '=' is stripped and the text is decoded without padding, so padded and unpadded
  // base64 are both accepted.
  auto decoded = base::base64_decode(base::strip_trailing_eq(text), base::Base64::standard_nopad);
  if (!decoded) return base::fail(base::Error::wrap("base64", std::move(decoded).error()));
  ChannelKey key;
  // The decoded buffer is wiped whether or not its size matches the key. Any other length fails
  // with an error, and the key bytes are then never filled.
  const bool fits = decoded->size() == key.bytes.size();
  if (fits) std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  sodium_memzero(decoded->data(), decoded->size());
  if (!fits) return base::fail(base::Error("llave"));
  return key;
}

// No row gives an empty optional, which is distinct from a failed read.
base::Result<std::optional<std::string>> meta_get(Db& db, std::string_view key) {
  auto stmt = query(db, "SELECT v FROM meta WHERE k=?", key);
  if (!stmt) return base::fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto v = stmt->text(0);
  if (!v) return base::fail(std::move(v).error());
  return std::optional<std::string>(std::move(*v));
}

base::Result<std::optional<model::ChannelState>> channel(Db& db, std::string_view id) {
  auto stmt = query(db, "SELECT json FROM channels WHERE id=?", id);
  if (!stmt) return base::fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return std::optional<model::ChannelState>();
  auto text = stmt->text(0);
  if (!text) return base::fail(std::move(text).error());
  auto state = model::ChannelState::from_str(*text);
  if (!state) return base::fail(std::move(state).error());
  return std::optional<model::ChannelState>(std::move(*state));
}

base::Result<std::vector<ChannelEntry>> load_channels(Db& db) {
  // This query has no parameters, so it uses prepare_cached directly instead of query.
  auto stmt = db.prepare_cached("SELECT json, last_read, muted FROM channels");
  if (!stmt) return base::fail(std::move(stmt).error());
  std::vector<ChannelEntry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(std::move(row).error());
    if (!*row) return out;
    auto text = stmt->text(0);
    if (!text) return base::fail(std::move(text).error());
    auto last_read = stmt->int64(1);
    if (!last_read) return base::fail(std::move(last_read).error());
    auto muted = stmt->int64(2);
    if (!muted) return base::fail(std::move(muted).error());
    // The JSON is parsed only after all three columns have been read. A row fails on its first bad
    // column or on JSON that does not parse, and that ends the whole load.
    auto state = model::ChannelState::from_str(*text);
    if (!state) return base::fail(std::move(state).error());
    out.push_back(ChannelEntry{std::move(*state), *last_read, *muted != 0});
  }
}

base::Result<std::optional<ChannelKey>> channel_key(Db& db, std::string_view channel,
                                                    std::int64_t epoch) {
  // query binds only text, so the channel becomes ?1 and the integer epoch is bound to ?2
  // separately.
  auto stmt = query(db, "SELECT key FROM keys WHERE channel=? AND epoch=?", channel);
  if (!stmt) return base::fail(std::move(stmt).error());
  if (auto e = stmt->bind(2, epoch); !e) return base::fail(std::move(e).error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return std::optional<ChannelKey>();
  auto text = stmt->text(0);
  if (!text) return base::fail(std::move(text).error());
  auto key = decode_channel_key(*text);
  // The base64 text held in the string is wiped after decoding, on success and on failure.
  sodium_memzero(text->data(), text->size());
  if (!key) return base::fail(std::move(key).error());
  return std::optional<ChannelKey>(std::move(*key));
}

base::Result<std::optional<std::pair<std::int64_t, ChannelKey>>> latest_channel_key(
    Db& db, std::string_view channel) {
  using Latest = std::optional<std::pair<std::int64_t, ChannelKey>>;
  auto stmt =
      query(db, "SELECT epoch, key FROM keys WHERE channel=? ORDER BY epoch DESC LIMIT 1", channel);
  if (!stmt) return base::fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return Latest();
  auto epoch = stmt->int64(0);
  if (!epoch) return base::fail(std::move(epoch).error());
  auto text = stmt->text(1);
  if (!text) return base::fail(std::move(text).error());
  auto key = decode_channel_key(*text);
  sodium_memzero(text->data(), text->size());
  if (!key) return base::fail(std::move(key).error());
  return Latest(std::in_place, *epoch, std::move(*key));
}

std::optional<model::Call> parse_call_column(const std::optional<std::string>& text) {
  return read_or_none<model::Call>(text);
}

std::optional<model::ScreenShare> parse_screen_column(const std::optional<std::string>& text) {
  return read_or_none<model::ScreenShare>(text);
}

namespace {

// Reads a row's columns in turn until the first whose SQL value does not fit. Each column is
// read the quick way first; where that fails, the checked read gives the value or the error.
// Texts are copied from the row straight into the fields.
struct RowReader {
  const Stmt& row;
  // The first failure. Once it is set, every later read on this reader does nothing, so the reader
  // keeps the error of the earliest bad column.
  std::optional<base::Error> err;

  template <class T>
  void take(base::Result<T> checked, T& out) {
    if (checked) {
      out = std::move(*checked);
    } else {
      err = std::move(checked).error();
    }
  }
  // A failed try read leaves out untouched. The checked read then either supplies the value or
  // records the error.
  void int64(int i, std::int64_t& out) {
    if (!err && !row.try_int64(i, out)) take(row.int64(i), out);
  }
  void opt_int64(int i, std::optional<std::int64_t>& out) {
    if (!err && !row.try_opt_int64(i, out)) take(row.opt_int64(i), out);
  }
  void view(int i, std::string_view& out) {
    if (!err && !row.try_text_view(i, out)) take(row.text_view(i), out);
  }
  void opt_view(int i, std::optional<std::string_view>& out) {
    if (!err && !row.try_opt_text_view(i, out)) take(row.opt_text_view(i), out);
  }
  // The text is copied from the row's view by assign, which reuses out's existing buffer when the
  // record is being refilled.
  void text(int i, std::string& out) {
    std::string_view v;
    view(i, v);
    if (!err) out.assign(v);
  }
  // An existing string is overwritten in place, a NULL clears it, and a value is constructed only
  // when there was none.
  void opt_text(int i, std::optional<std::string>& out) {
    std::optional<std::string_view> v;
    opt_view(i, v);
    if (err) return;
    if (!v) {
      out.reset();
    } else if (out) {
      out->assign(*v);
    } else {
      out.emplace(*v);
    }
  }
};

}  // namespace

// Reads every column before converting any of them and returns the first column error. The files,
// mentions, reactions, screen and call values are views into the row, so they are parsed here
// before the statement can step again.
base::Result<void> message_from_row(const Stmt& row, MessageView& m) {
  RowReader r{row, std::nullopt};
  std::string_view files, mentions, reactions;
  std::int64_t deleted = 0, replies = 0, mine = 0;
  std::optional<std::int64_t> state;
  std::optional<std::string_view> screen, call;
  r.text(kId, m.id);
  r.text(kChannel, m.channel);
  r.text(kPerson, m.person);
  r.int64(kTs, m.ts);
  r.opt_int64(kN, m.n);
  r.opt_text(kThread, m.thread);
  r.text(kText, m.text);
  r.view(kFiles, files);
  r.view(kMentions, mentions);
  r.opt_int64(kEdited, m.edited);
  r.int64(kDeleted, deleted);
  r.view(kReactions, reactions);
  r.int64(kReplies, replies);
  r.opt_int64(kLastReply, m.last_reply);
  r.int64(kMine, mine);
  r.opt_int64(kState, state);
  r.opt_text(kReplyTo, m.reply_to);
  r.opt_text(kImp, m.imported);
  r.opt_int64(kOrd, m.ord);
  r.opt_view(kScreen, screen);
  r.opt_view(kCall, call);
  if (r.err) return base::fail(std::move(*r.err));

  m.deleted = deleted != 0;
  // Keeps the low 32 bits of the count. For example, 4294967297 becomes 1, and -1 becomes
  // 4294967295.
  m.replies = static_cast<std::uint32_t>(static_cast<std::uint64_t>(replies));
  m.mine = mine != 0;
  m.status = status_of(state);
  // Most rows hold the columns' empty defaults, which need no JSON reader.
  auto is = [](std::string_view v, char open, char close) {
    return v.size() == 2 && v[0] == open && v[1] == close;
  };
  if (!is(files, '[', ']')) m.files = read_or_empty(model::FileRef::read_list(files));
  if (!is(mentions, '[', ']')) m.mentions = read_or_empty(model::read_string_list(mentions));
  if (!is(reactions, '{', '}'))
    m.reactions = read_or_empty(model::read_string_list_map(reactions));
  m.screen = read_or_none<model::ScreenShare>(screen);
  m.call = read_or_none<model::Call>(call);
  return {};
}

// The same read into a fresh MessageView, for callers that do not reuse a record.
base::Result<MessageView> message_from_row(const Stmt& row) {
  MessageView m;
  if (auto r = message_from_row(row, m); !r) return base::fail(std::move(r).error());
  return m;
}

namespace {

// `names` sorted, each once.
void sort_unique(std::vector<std::string_view>& names) {
  // The views point into strings owned by members. Removing duplicates makes each name have one
  // position for position().
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// The position of `name` in sorted `names`, or -1.
inline std::ptrdiff_t position(const std::vector<std::string_view>& names, std::string_view name) {
  // A binary search, so names must already be sorted by sort_unique.
  auto it = std::lower_bound(names.begin(), names.end(), name);
  return it != names.end() && *it == name ? it - names.begin() : -1;
}

// Calls `put(person, upto)` on each row of (person, upto); a row whose person is not a text,
// or else whose upto is not an integer, fails the walk with that column's error.
template <class Put>
auto marks(Put put) {
  // The fast path reads both columns with no error to build. If either fails, both are read the
  // checked way, and a bad person is reported before a bad upto.
  return [put](const Stmt& row) -> base::Result<void> {
    std::string_view person;
    std::int64_t upto = 0;
    if (row.try_text_view(0, person) && row.try_int64(1, upto)) {
      put(person, upto);
      return {};
    }
    auto checked_person = row.text_view(0);
    auto checked_upto = row.int64(1);
    if (!checked_person) return base::fail(std::move(checked_person).error());
    if (!checked_upto) return base::fail(std::move(checked_upto).error());
    put(*checked_person, *checked_upto);
    return {};
  };
}

}  // namespace

base::Result<void> load_receipts(Db& db, std::vector<MessageView>& messages,
                                 const ChannelMembers& members, bool read_receipts) {
  // Only messages sent by this user that have a counted n and the sent status get receipts.
  // Pending and failed messages keep their status.
  auto candidate = [](const MessageView& m) {
    return m.mine && m.n && m.status == kStatusSent;
  };
  // A channel shown with a counted message: its recipients, and each one's (delivered, read)
  // marks in the order of its recipients, found once per channel rather than once per message.
  struct Shown {
    std::string_view channel;
    const std::vector<std::string>* people;
    std::vector<std::pair<std::int64_t, std::int64_t>> marks;
    bool operator<(const Shown& o) const { return channel < o.channel; }
  };
  // Only the marks of the channels shown are read; a list without a counted message reads none.
  // A list mostly runs in one channel, so each run is looked up once.
  std::vector<Shown> shown;
  const std::string* last = nullptr;
  for (const MessageView& m : messages) {
    // Skipping a run of the same channel avoids the members lookup. A channel that returns after
    // another one is caught by the seen scan below.
    if (!candidate(m) || (last != nullptr && *last == m.channel)) continue;
    last = &m.channel;
    auto it = members.find(m.channel);
    if (it == members.end()) continue;
    const bool seen = std::any_of(shown.begin(), shown.end(),
                                  [&](const Shown& s) { return s.channel == m.channel; });
    // it->first is a view into members' own key, so it stays valid as long as members does.
    if (!seen) shown.push_back({it->first, &it->second, {}});
  }
  if (shown.empty()) return {};
  // Sorted by channel so the pass over the messages can find each entry with lower_bound.
  std::sort(shown.begin(), shown.end());
  // Only the marks of the recipients of the channels shown are kept, each found by its place
  // among them as the table's rows go by; a person without a row has nothing up to 0.
  std::vector<std::string_view> persons;
  for (const Shown& s : shown) persons.insert(persons.end(), s.people->begin(), s.people->end());
  sort_unique(persons);
  // The delivered table is read in full once for all shown channels. Anyone without a row keeps 0.
  std::vector<std::int64_t> delivered(persons.size(), 0);
  auto d = each_row(db, "SELECT person, upto FROM delivered",
                    marks([&](std::string_view person, std::int64_t upto) {
                      if (const auto at = position(persons, person); at >= 0) delivered[at] = upto;
                    }));
  if (!d) return d;
  // The reads table is queried once per shown channel, with only that channel's recipients kept.
  for (Shown& s : shown) {
    std::vector<std::string_view> readers(s.people->begin(), s.people->end());
    sort_unique(readers);
    std::vector<std::int64_t> reads(readers.size(), 0);
    auto r = each_row(db, "SELECT person, upto FROM reads WHERE channel=?",
                      marks([&](std::string_view person, std::int64_t upto) {
                        if (const auto at = position(readers, person); at >= 0) reads[at] = upto;
                      }),
                      s.channel);
    if (!r) return r;
    s.marks.reserve(s.people->size());
    for (const std::string& p : *s.people) {
      // Each recipient is in both sorted lists, so neither position lookup returns -1 here. The
      // marks keep the order of the channel's recipients.
      s.marks.emplace_back(delivered[position(persons, p)], reads[position(readers, p)]);
    }
  }

  last = nullptr;
  const Shown* of = nullptr;
  for (MessageView& m : messages) {
    if (!candidate(m)) continue;
    if (last == nullptr || *last != m.channel) {
      last = &m.channel;
      // lower_bound on the sorted shown list. A channel with no members entry gets a null of, and
      // its messages are left as they were.
      auto it = std::lower_bound(shown.begin(), shown.end(), Shown{m.channel, nullptr, {}});
      of = it != shown.end() && it->channel == m.channel ? &*it : nullptr;
    }
    if (of == nullptr) continue;  // a channel without members given
    const std::int64_t n = *m.n;
    m.recipients = static_cast<std::uint32_t>(of->marks.size());
    m.delivered_to = 0;
    m.read_by = 0;
    // Counts recipients whose mark reaches n. For example, with n = 5 and marks (7, 4) and (5, 5),
    // delivered_to is 2 and read_by is 1, so two recipients make the message delivered but not
    // read.
    for (const auto& [delivered_upto, read_upto] : of->marks) {
      if (delivered_upto >= n) ++m.delivered_to;
      if (read_upto >= n) ++m.read_by;
    }
    // A channel with no recipients keeps sent. The read status needs read_receipts, and when it
    // applies it replaces delivered.
    if (m.recipients != 0 && m.recipients == m.delivered_to) m.status = kStatusDelivered;
    if (read_receipts && m.recipients != 0 && m.recipients == m.read_by) m.status = kStatusRead;
  }
  return {};
}

// Returns only rid, text and person for one id, or no value when the id has no row.
base::Result<std::optional<MessageText>> message_text(Db& db, std::string_view id) {
  auto stmt = query(db, "SELECT rid, text, person FROM messages WHERE id=?", id);
  if (!stmt) return base::fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return std::optional<MessageText>();
  MessageText out;
  auto rid = stmt->int64(0);
  if (!rid) return base::fail(std::move(rid).error());
  auto text = stmt->text(1);
  if (!text) return base::fail(std::move(text).error());
  auto person = stmt->text(2);
  if (!person) return base::fail(std::move(person).error());
  out.rid = *rid;
  out.text = std::move(*text);
  out.person = std::move(*person);
  return std::optional<MessageText>(std::move(out));
}

}  // namespace store
