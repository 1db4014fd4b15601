#include "core/store/rows.h"

#include <sodium.h>

#include <map>
#include <set>


#include "base/encoding.h"
#include "base/json/record.h"

namespace store {
namespace {

// The column positions of kMessageColumns.
enum Col : int {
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
  auto stmt = query(db, sql, params...);
  if (!stmt) return base::fail(std::move(stmt).error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return {};
    if (auto e = fn(*stmt); !e) return e;
  }
}

template <class T>
T read_or_empty(base::Result<T> v) {
  return v ? std::move(*v) : T{};
}

template <class T>
std::optional<T> read_or_none(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto v = T::from_str(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

ChannelKey::~ChannelKey() { sodium_memzero(bytes.data(), bytes.size()); }

base::Result<ChannelKey> decode_channel_key(std::string_view text) {
  auto decoded = base::base64_decode(base::strip_trailing_eq(text), base::Base64::standard_nopad);
  if (!decoded) return base::fail(base::Error::wrap("base64", std::move(decoded).error()));
  ChannelKey key;
  const bool fits = decoded->size() == key.bytes.size();
  if (fits) std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  sodium_memzero(decoded->data(), decoded->size());
  if (!fits) return base::fail(base::Error("llave"));
  return key;
}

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
    auto state = model::ChannelState::from_str(*text);
    if (!state) return base::fail(std::move(state).error());
    out.push_back(ChannelEntry{std::move(*state), *last_read, *muted != 0});
  }
}

base::Result<std::optional<ChannelKey>> channel_key(Db& db, std::string_view channel,
                                                    std::int64_t epoch) {
  auto stmt = query(db, "SELECT key FROM keys WHERE channel=? AND epoch=?", channel);
  if (!stmt) return base::fail(std::move(stmt).error());
  if (auto e = stmt->bind(2, epoch); !e) return base::fail(std::move(e).error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return std::optional<ChannelKey>();
  auto text = stmt->text(0);
  if (!text) return base::fail(std::move(text).error());
  auto key = decode_channel_key(*text);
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

base::Result<void> message_from_row(const Stmt& row, MessageView& m) {
  std::optional<base::Error> err;
  // Each read stops at the first column whose SQL value does not fit. Texts are copied from
  // the row straight into the fields, and the JSON columns are read from the row itself.
  auto get = [&](auto result, auto& out) {
    if (err) return;
    if (!result) {
      err = std::move(result).error();
      return;
    }
    using Out = std::remove_reference_t<decltype(out)>;
    if constexpr (std::is_same_v<Out, std::optional<std::string>>) {
      if (*result) {
        out.emplace(**result);
      } else {
        out.reset();
      }
    } else {
      out = *result;
    }
  };
  std::string_view files, mentions, reactions;
  std::int64_t deleted = 0, replies = 0, mine = 0;
  std::optional<std::int64_t> state;
  std::optional<std::string_view> screen, call;
  get(row.text_view(kId), m.id);
  get(row.text_view(kChannel), m.channel);
  get(row.text_view(kPerson), m.person);
  get(row.int64(kTs), m.ts);
  get(row.opt_int64(kN), m.n);
  get(row.opt_text_view(kThread), m.thread);
  get(row.text_view(kText), m.text);
  get(row.text_view(kFiles), files);
  get(row.text_view(kMentions), mentions);
  get(row.opt_int64(kEdited), m.edited);
  get(row.int64(kDeleted), deleted);
  get(row.text_view(kReactions), reactions);
  get(row.int64(kReplies), replies);
  get(row.opt_int64(kLastReply), m.last_reply);
  get(row.int64(kMine), mine);
  get(row.opt_int64(kState), state);
  get(row.opt_text_view(kReplyTo), m.reply_to);
  get(row.opt_text_view(kImp), m.imported);
  get(row.opt_int64(kOrd), m.ord);
  get(row.opt_text_view(kScreen), screen);
  get(row.opt_text_view(kCall), call);
  if (err) return base::fail(std::move(*err));

  m.deleted = deleted != 0;
  m.replies = static_cast<std::uint32_t>(static_cast<std::uint64_t>(replies));
  m.mine = mine != 0;
  m.status = status_of(state);
  // Most rows hold the columns' empty defaults, which need no JSON reader.
  if (files != "[]") m.files = read_or_empty(model::FileRef::read_list(files));
  if (mentions != "[]") m.mentions = read_or_empty(model::read_string_list(mentions));
  if (reactions != "{}") m.reactions = read_or_empty(model::read_string_list_map(reactions));
  m.screen = read_or_none<model::ScreenShare>(screen);
  m.call = read_or_none<model::Call>(call);
  return {};
}

base::Result<MessageView> message_from_row(const Stmt& row) {
  MessageView m;
  if (auto r = message_from_row(row, m); !r) return base::fail(std::move(r).error());
  return m;
}

base::Result<void> load_receipts(Db& db, std::vector<MessageView>& messages,
                                 const ChannelMembers& members, bool read_receipts) {
  auto counted = [&](const MessageView& m) {
    return m.mine && m.n && m.status == kStatusSent && members.contains(m.channel);
  };
  // Only the marks of the channels shown are read; a list without a counted message reads none.
  std::set<std::string> channels;
  for (const MessageView& m : messages) {
    if (counted(m)) channels.insert(m.channel);
  }
  if (channels.empty()) return {};
  // Rows of (person, upto), each handed to `put`.
  auto marks = [](auto put) {
    return [put](const Stmt& row) -> base::Result<void> {
      auto person = row.text(0);
      auto upto = row.int64(1);
      if (!person) return base::fail(std::move(person).error());
      if (!upto) return base::fail(std::move(upto).error());
      put(std::move(*person), *upto);
      return {};
    };
  };
  std::map<std::string, std::int64_t> delivered;
  auto d = each_row(db, "SELECT person, upto FROM delivered",
                    marks([&](std::string person, std::int64_t upto) {
                      delivered[std::move(person)] = upto;
                    }));
  if (!d) return d;
  // Each recipient's (delivered, read) marks in each channel shown, in the order of its
  // recipients, found once per channel rather than once per message.
  std::map<std::string_view, std::vector<std::pair<std::int64_t, std::int64_t>>> marks_of;
  for (const std::string& channel : channels) {
    std::map<std::string, std::int64_t> reads;
    auto r = each_row(db, "SELECT person, upto FROM reads WHERE channel=?",
                      marks([&](std::string person, std::int64_t upto) {
                        reads[std::move(person)] = upto;
                      }),
                      channel);
    if (!r) return r;
    auto& of_channel = marks_of[channel];
    for (const std::string& p : members.find(channel)->second) {
      // A person without a row counts as having nothing up to 0.
      auto dm = delivered.find(p);
      auto rm = reads.find(p);
      of_channel.emplace_back(dm != delivered.end() ? dm->second : 0,
                              rm != reads.end() ? rm->second : 0);
    }
  }

  for (MessageView& m : messages) {
    if (!counted(m)) continue;
    const auto& people = marks_of.find(m.channel)->second;
    const std::int64_t n = *m.n;
    m.recipients = static_cast<std::uint32_t>(people.size());
    m.delivered_to = 0;
    m.read_by = 0;
    for (const auto& [delivered_upto, read_upto] : people) {
      if (delivered_upto >= n) ++m.delivered_to;
      if (read_upto >= n) ++m.read_by;
    }
    if (m.recipients != 0 && m.recipients == m.delivered_to) m.status = kStatusDelivered;
    if (read_receipts && m.recipients != 0 && m.recipients == m.read_by) m.status = kStatusRead;
  }
  return {};
}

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
