// Reads over an open space store: meta values, channel keys, message rows turned into the
// records the application shows, their receipts, and one message's text.
//
// Callers hold the lock that guards the connection. Each operation runs its statements to the
// end before it returns; a SQLite failure (prepare, bind, step, a column of the wrong type)
// is returned as that error, with no partial result.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/model/call.h"
#include "core/model/channel.h"
#include "core/model/content.h"
#include "core/store/db.h"

namespace store {

// A channel key: 32 bytes, wiped when released. Stored as 43 characters of standard Base64
// without "=" padding; readers also take a stored key that ends in "=".
struct ChannelKey {
  std::array<std::uint8_t, 32> bytes{};
  ChannelKey() = default;
  ChannelKey(const ChannelKey&) = default;
  ChannelKey& operator=(const ChannelKey&) = default;
  ~ChannelKey();
};

// The key text of the `keys` table as 32 bytes. Fails with "base64" (cause: the decoder's
// error) when it is not canonical unpadded standard Base64 once the trailing "=" are removed,
// and with "llave" when it decodes to another length.
base::Result<ChannelKey> decode_channel_key(std::string_view text);

// The 21 expressions every message query selects first, in this order; message_from_row reads
// them by position. A query may add columns after them for its own use.
inline constexpr std::string_view kMessageColumns =
    "m.id, m.channel, m.person, m.ts, m.n, m.thread, m.text, m.files, m.mentions, m.edited, "
    "m.deleted, m.reactions, m.replies, m.last_reply, m.mine, "
    "(SELECT state FROM events e WHERE e.id=m.id), m.reply_to, m.imp, m.ord, m.screen, m.call";
// The same expressions for a query whose FROM clause joins each message's event as `e` (with
// kMessageEventJoin right after "FROM messages m"): the state is then read through the join's
// one open cursor rather than by a subquery that opens its own for every row. The column keeps
// the subquery's name, which errors about it show.
inline constexpr std::string_view kMessageColumnsJoined =
    "m.id, m.channel, m.person, m.ts, m.n, m.thread, m.text, m.files, m.mentions, m.edited, "
    "m.deleted, m.reactions, m.replies, m.last_reply, m.mine, "
    "e.state AS \"(SELECT state FROM events e WHERE e.id=m.id)\", m.reply_to, m.imp, m.ord, "
    "m.screen, m.call";
// Events are keyed by the message id, so each message meets at most one.
inline constexpr std::string_view kMessageEventJoin = " LEFT JOIN events e ON e.id = m.id";

// A message as the application shows it: a `messages` row, completed by load_receipts.
struct MessageView {
  std::string id;
  std::string channel;
  std::string person;
  std::int64_t ts = 0;
  std::optional<std::int64_t> n;
  std::optional<std::string> thread;
  std::string text;
  std::vector<model::FileRef> files;  // empty when the column does not read
  std::vector<std::string> mentions;  // empty when the column does not read
  std::optional<std::int64_t> edited;
  bool deleted = false;
  std::map<std::string, std::vector<std::string>> reactions;  // empty when it does not read
  std::uint32_t replies = 0;  // the stored integer's low 32 bits
  std::optional<std::int64_t> last_reply;
  bool mine = false;
  std::string status;  // "sent", "pending", "failed"; raised to "delivered" or "read"
  std::uint32_t delivered_to = 0;
  std::uint32_t read_by = 0;
  std::uint32_t recipients = 0;
  std::optional<std::string> reply_to;
  std::optional<std::string> imported;
  std::optional<std::int64_t> ord;
  std::optional<model::ScreenShare> screen;  // absent when the column does not read
  std::optional<model::Call> call;           // absent when the column does not read
  std::optional<std::string> snippet;  // only the search fills it
};

// What a message's event state says: no event row "sent", 0 "pending", 3 "failed", else "sent".
inline constexpr std::string_view kStatusSent = "sent";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusDelivered = "delivered";
inline constexpr std::string_view kStatusRead = "read";

base::Result<std::optional<std::string>> meta_get(Db& db, std::string_view key);

base::Result<std::optional<ChannelKey>> channel_key(Db& db, std::string_view channel,
                                                    std::int64_t epoch);
// The key of the channel's highest epoch, with that epoch.
base::Result<std::optional<std::pair<std::int64_t, ChannelKey>>> latest_channel_key(
    Db& db, std::string_view channel);

// The record of a `call` or `screen` cell; none for NULL or a text that does not read whole.
std::optional<model::Call> parse_call_column(const std::optional<std::string>& text);
std::optional<model::ScreenShare> parse_screen_column(const std::optional<std::string>& text);

// Reads the current row of a statement that selects kMessageColumns first. A wrong SQL type
// in any column fails the row; unreadable JSON in `files`, `mentions` or `reactions` only
// empties that field, in `call` or `screen` leaves it absent.
base::Result<MessageView> message_from_row(const Stmt& row);
// The same into `m`, whose fields the row's values replace (on failure `m` is partly filled).
base::Result<void> message_from_row(const Stmt& row, MessageView& m);

// Channel id -> the persons that count as recipients of a message in that channel.
using ChannelMembers = std::map<std::string, std::vector<std::string>>;

// Fills recipients, delivered_to and read_by of own, ordered, "sent" messages whose channel is
// in `members`, and raises their status to "delivered" (every recipient has it) or, with
// `read_receipts`, "read" (every recipient read it). Other messages stay as they are.
base::Result<void> load_receipts(Db& db, std::vector<MessageView>& messages,
                                 const ChannelMembers& members, bool read_receipts);

// One row of `channels`: the channel's state read from `json`, and the reader's marks.
struct ChannelEntry {
  model::ChannelState state;
  std::int64_t last_read = 0;
  bool muted = false;
};

// The state of channel `id`, or none without a row. A `json` cell that does not read is an
// error, not an absent channel: a damaged row must not silently vanish.
base::Result<std::optional<model::ChannelState>> channel(Db& db, std::string_view id);
// Every row of `channels`, in SQLite's order; the first unreadable `json` fails the call.
base::Result<std::vector<ChannelEntry>> load_channels(Db& db);

struct MessageText {
  std::int64_t rid = 0;
  std::string text;
  std::string person;
};
base::Result<std::optional<MessageText>> message_text(Db& db, std::string_view id);

}  // namespace store
