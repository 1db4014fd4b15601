/*
 * Builds, edits and lists the call and screen-share records carried inside encrypted chat
 * messages, and checks a record's host before a peer is contacted. Posting serializes a message
 * content, seals it with encrypt_body and appends it as a msg event. Updating reads this device's
 * stored row under the store lock, parses its record, and appends a sealed msg_edit carrying the
 * new record. The listings query the messages table, parse each record and keep only open ones,
 * skipping unreadable records. The peer checks read a message through message_by_id and then test
 * its host against the cached directory.
 */
#include "core/client/publications/calls.h"

#include <mutex>
#include <set>

#include "base/clock.h"
#include "core/channel/channel_event.h"
#include "core/client/client.h"
#include "core/client/events/append.h"
#include "core/client/events/body_crypto.h"
#include "core/client/messaging/reading.h"
#include "core/directory/lookup.h"
#include "core/model/content.h"
#include "core/model/unicode.h"

namespace client {
namespace {

// Wraps one of the header's error texts in a base::Error; callers and tests compare the displayed
// text exactly.
base::Error call_error(std::string_view text) { return base::Error(std::string(text)); }

// "live" and "ringing" are the only open states; any other state, such as "ended" or "missed",
// counts as closed, so updates of it append nothing and the listings leave it out.
bool is_open_call(std::string_view state) { return state == "live" || state == "ringing"; }

// The test shows that a text of a space, a tab and U+3000 counts as blank, so text::trim strips
// more than ASCII whitespace.
bool blank(std::string_view text) { return text::trim(text).empty(); }

// Views the string's bytes without copying; the span is valid only while `s` lives unchanged,
// which append_sealed keeps by holding `plain` until encrypt_body returns.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Seals `content` for `channel` and appends it as an event of `kind` with a null plain body.
template <class Content>
base::Result<std::string> append_sealed(Client& c, std::string_view channel,
                                        model::EventKind kind, const Content& content) {
  // The serialized content is the only thing sealed; the event's plain body is an empty
  // json::Value, so the text and record travel only in the encrypted part.
  const std::string plain = content.serialize();
  auto enc = encrypt_body(c, channel, bytes_of(plain));
  // Nothing is appended when sealing fails; both errors are passed on unchanged.
  if (!enc) return base::fail(std::move(enc).error());
  auto appended = append_event(c, channel, kind, json::Value(), std::move(*enc));
  if (!appended) return base::fail(std::move(appended).error());
  // The appended event's id is what the post functions return as the message id.
  return std::move(appended->id);
}

// The message's channel and the raw text of the requested column, an empty optional when that
// column is NULL.
struct OwnRow {
  std::string channel;
  std::optional<std::string> record;
};

// `column` is "call" or "screen"; a missing row or any failure is "no es tuyo".
base::Result<OwnRow> own_row(Client& c, std::string_view msg, std::string_view column) {
  // The lock covers only this read; the edit that callers append afterwards runs without it.
  std::lock_guard lock(c.store_mutex());
  // The column name is spliced into the SQL text, not bound; callers pass only the literals "call"
  // and "screen". The mine=1 filter makes a message of another person read as not found.
  auto st = c.db().prepare("SELECT channel, " + std::string(column) +
                           " FROM messages WHERE id=? AND mine=1");
  // Prepare and bind failures are also reported as kErrNotMine, so a database fault and a foreign
  // message look alike to the caller.
  if (!st || !st->bind(1, msg)) return base::fail(call_error(kErrNotMine));
  auto row = st->step();
  // Either a step error or no matching row ends here; an unknown id such as "missing" in the tests
  // yields "no es tuyo".
  if (!row || !*row) return base::fail(call_error(kErrNotMine));
  auto channel = st->text(0);
  auto record = st->opt_text(1);
  // Only a read error fails here; a NULL column passes as an empty record, which the callers turn
  // into kErrNotCall or kErrNotScreen.
  if (!channel || !record) return base::fail(call_error(kErrNotMine));
  return OwnRow{std::move(*channel), std::move(*record)};
}

// (id, text) of this device's messages whose `column` is set.
base::Result<std::vector<std::pair<std::string, std::string>>> own_records(
    Client& c, std::string_view column) {
  std::lock_guard lock(c.store_mutex());
  const std::string col(column);
  // Requiring both mine=1 and author equal to this device's key leaves out messages the same
  // person posted from another device; in the tests the second device lists only its own call.
  auto st = c.db().prepare("SELECT id, " + col + " FROM messages WHERE mine=1 AND author=? AND " +
                           col + " IS NOT NULL");
  // Unlike own_row, failures here keep their own errors.
  if (!st) return base::fail(std::move(st).error());
  if (auto ok = st->bind(1, c.device_key()); !ok) return base::fail(std::move(ok).error());
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    // step yields a Result<bool>: an error aborts the whole listing, false ends it.
    auto row = st->step();
    if (!row) return base::fail(std::move(row).error());
    if (!*row) break;
    auto id = st->text(0);
    if (!id) return base::fail(std::move(id).error());
    auto text = st->text(1);
    if (!text) return base::fail(std::move(text).error());
    // Rows stay in the order the query returns them; the query has no ORDER BY.
    out.emplace_back(std::move(*id), std::move(*text));
  }
  return out;
}

// The host checks shared by calls and shares, after the record has been read.
base::Result<void> check_host(Client& c, const store::MessageView& row, std::string_view host,
                              std::string_view device) {
  // The comparison is byte for byte. When a record itself names an upper-case spelling of a key,
  // this passes and find_by_key fails instead, which the tests see as kErrNotInSpace.
  if (host != device) return base::fail(call_error(kErrWrongDevice));
  // A null pointer means no directory is cached, for example after directory.exchange(nullptr) in
  // the tests.
  auto dir = c.directory.get();
  if (!dir) return base::fail(call_error(kErrNoDirectory));
  const auto dev = directory::find_by_key(*dir, device);
  if (!dev) return base::fail(call_error(kErrNotInSpace));
  // The device must still be current and belong to the person who posted the message; a record
  // naming another person's device is refused with kErrRevoked even when that device is not
  // revoked.
  if (dev->revoked || dev->person != row.person) return base::fail(call_error(kErrRevoked));
  return {};
}

}  // namespace

base::Result<std::string> post_call_message(Client& c, std::string_view channel,
                                            std::string_view text, model::Call call) {
  // A blank text is reported before an empty call id.
  if (blank(text)) return base::fail(call_error(kErrEmptyMessage));
  if (call.id.empty()) return base::fail(call_error(kErrNoCallId));
  // Any device the caller filled in is replaced by this device's key, which is what own_records
  // and update_call_message later match.
  call.device = c.device_key();
  // Only an empty state is replaced; a given state such as "ringing" is kept.
  if (call.state.empty()) call.state = "live";
  call.ai = false;
  model::MsgContent content;
  content.text = std::string(text);
  content.call = std::move(call);
  // The call travels inside an ordinary msg event, next to the text.
  return append_sealed(c, channel, model::EventKind::msg, content);
}

base::Result<std::string> post_screen_message(Client& c, std::string_view channel,
                                              std::string_view text, model::ScreenShare share) {
  if (blank(text)) return base::fail(call_error(kErrEmptyMessage));
  // Both device and state are overwritten, so a share passed in as "ended" is still posted live.
  share.device = c.device_key();
  share.state = "live";
  model::MsgContent content;
  content.text = std::string(text);
  content.screen = std::move(share);
  return append_sealed(c, channel, model::EventKind::msg, content);
}

base::Result<void> update_call_message(Client& c, std::string_view msg, std::string_view text,
                                       std::string_view state) {
  // Ownership is checked first, so a foreign or unknown message fails with kErrNotMine before the
  // kind of record is looked at.
  auto row = own_row(c, msg, "call");
  if (!row) return base::fail(std::move(row).error());
  // A NULL call column means the message has no call, for example a screen share, which fails as
  // kErrNotCall.
  if (!row->record) return base::fail(call_error(kErrNotCall));
  // An unparsable stored record fails the update with the parser's error.
  auto current = model::Call::from_str(*row->record);
  if (!current) return base::fail(std::move(current).error());
  // mine=1 also covers the same person's messages posted from other devices; only the device that
  // hosts the call may edit it, so a call posted on the second device fails here with
  // kErrOtherDevice.
  if (current->device != c.device_key()) return base::fail(call_error(kErrOtherDevice));
  // A closed call is final and a repeat of the current state changes nothing; both return success
  // without appending, so "missed" after "ended" appends no event.
  if (!is_open_call(current->state) || current->state == state) return {};
  model::Call next;
  // Moving between open states keeps every field, addrs, relays and token included; only the state
  // changes.
  if (is_open_call(state)) {
    next = *current;
    next.state = std::string(state);
  } else {
    // A closing state goes through call::rebuild_record with the current time; the tests show the
    // result keeps started and loses addrs, relays and token.
    next = call::rebuild_record(*current, std::string(state), base::now_ms());
  }
  // The edit names the original message, carries the new text and the call record, and leaves the
  // screen slot empty.
  model::EditContent edit{std::string(msg), std::string(text), std::nullopt, std::move(next)};
  // The edit goes to the channel stored with the message, not to one the caller chooses.
  auto id = append_sealed(c, row->channel, model::EventKind::msg_edit, edit);
  if (!id) return base::fail(std::move(id).error());
  return {};
}

base::Result<void> update_screen_message(Client& c, std::string_view msg, std::string_view text) {
  auto row = own_row(c, msg, "screen");
  if (!row) return base::fail(std::move(row).error());
  if (!row->record) return base::fail(call_error(kErrNotScreen));
  auto current = model::ScreenShare::from_str(*row->record);
  if (!current) return base::fail(std::move(current).error());
  if (current->device != c.device_key()) return base::fail(call_error(kErrOtherDevice));
  // Only a live share is ended; any other state returns success with nothing appended, so a second
  // end produces no second edit.
  if (current->state != "live") return {};
  model::EditContent edit{std::string(msg), std::string(text),
                          screen::rebuild_record(*current, base::now_ms()), std::nullopt};
  auto id = append_sealed(c, row->channel, model::EventKind::msg_edit, edit);
  if (!id) return base::fail(std::move(id).error());
  return {};
}

base::Result<std::vector<std::pair<std::string, model::Call>>> own_call_messages(Client& c) {
  // Query errors fail the listing, but a record that does not parse is skipped silently. Deleted
  // messages are not filtered, so their open calls still appear here while recent_calls drops
  // them.
  auto rows = own_records(c, "call");
  if (!rows) return base::fail(std::move(rows).error());
  std::vector<std::pair<std::string, model::Call>> out;
  for (auto& [id, text] : *rows) {
    auto rec = model::Call::from_str(text);
    if (rec && is_open_call(rec->state)) out.emplace_back(std::move(id), std::move(*rec));
  }
  return out;
}

base::Result<std::vector<std::pair<std::string, model::ScreenShare>>> own_screen_messages(
    Client& c) {
  auto rows = own_records(c, "screen");
  if (!rows) return base::fail(std::move(rows).error());
  std::vector<std::pair<std::string, model::ScreenShare>> out;
  for (auto& [id, text] : *rows) {
    auto rec = model::ScreenShare::from_str(text);
    if (rec && rec->state == "live") out.emplace_back(std::move(id), std::move(*rec));
  }
  return out;
}

base::Result<std::vector<RecentCall>> recent_calls(Client& c) {
  // Uses the wall clock; tests call the second overload with a fixed `now`.
  return recent_calls(c, base::now_ms());
}

base::Result<std::vector<RecentCall>> recent_calls(Client& c, std::int64_t now) {
  std::vector<RecentCall> rows;
  {
    // The lock covers the query only; deduplication and the time filter below run without it.
    std::lock_guard lock(c.store_mutex());
    // Messages the anchor has not numbered yet are the newest.
    auto st = c.db().prepare(
        "SELECT id, channel, person, call FROM messages WHERE call IS NOT NULL AND deleted=0 "
        "ORDER BY COALESCE(n, 9e18) DESC LIMIT 200");
    if (!st) return base::fail(std::move(st).error());
    for (;;) {
      auto row = st->step();
      if (!row) return base::fail(std::move(row).error());
      if (!*row) break;
      RecentCall r;
      std::string text;
      // Reads the four columns in order into their targets; a read error in any of them aborts the
      // whole listing.
      for (auto [i, out] : {std::pair{0, &r.msg}, {1, &r.channel}, {2, &r.person}, {3, &text}}) {
        auto v = st->text(i);
        if (!v) return base::fail(std::move(v).error());
        *out = std::move(*v);
      }
      auto rec = model::Call::from_str(text);
      // An unreadable record skips the row instead of failing the listing.
      if (!rec) continue;
      r.call = std::move(*rec);
      rows.push_back(std::move(r));
    }
  }
  // Deduplication sees only the at most 200 rows read above; older messages beyond them are never
  // considered.
  std::set<std::string> seen;
  std::vector<RecentCall> out;
  for (auto& r : rows) {
    // Rows arrive newest first, so the first row of each call id decides; a call whose newest
    // message is closed is left out even if an older message of it is still open.
    if (!seen.insert(r.call.id).second) continue;
    // Signed: a start in the future still counts as recent.
    if (is_open_call(r.call.state) && now - r.call.started < kRecentCallWindowMs) {
      // With now 50000000000, a start 43199999 ms earlier is kept, one exactly 43200000 ms earlier
      // is dropped, and one 5 ms later gives -5 and is kept.
      out.push_back(std::move(r));
    }
  }
  return out;
}

base::Result<model::Call> check_call_peer(Client& c, std::string_view msg, std::string_view device) {
  // An error from message_by_id is passed on; an absent message becomes kErrNoMessage.
  auto row = message_by_id(c, msg);
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return base::fail(call_error(kErrNoMessage));
  // The checks run in a fixed order: message, kind of record, host device, directory.
  if (!(*row)->call) return base::fail(call_error(kErrNotCall));
  if (auto ok = check_host(c, **row, (*row)->call->device, device); !ok) {
    return base::fail(std::move(ok).error());
  }
  // Returns the record itself, so the caller gets the host's addresses and token after the checks.
  return *(*row)->call;
}

base::Result<model::ScreenShare> check_screen_peer(Client& c, std::string_view msg,
                                                   std::string_view device) {
  auto row = message_by_id(c, msg);
  if (!row) return base::fail(std::move(row).error());
  if (!*row) return base::fail(call_error(kErrNoMessage));
  // A message without a screen record fails as kErrNotScreen, even when it carries a call.
  if (!(*row)->screen) return base::fail(call_error(kErrNotScreen));
  if (auto ok = check_host(c, **row, (*row)->screen->device, device); !ok) {
    return base::fail(std::move(ok).error());
  }
  return *(*row)->screen;
}

std::optional<model::Person> person_of_device(Client& c, std::string_view device) {
  // Unlike check_host, this does not test revocation, so a revoked device still yields its owner;
  // it gives nullopt without a cached directory, for an unknown key, or when the owner is no
  // longer listed.
  auto dir = c.directory.get();
  if (!dir) return std::nullopt;
  const auto dev = directory::find_by_key(*dir, device);
  if (!dev) return std::nullopt;
  return directory::find_person(*dir, dev->person);
}

}  // namespace client
