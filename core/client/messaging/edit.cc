/*
 * Edits, deletes and reaction toggles on stored messages. Each reads the message's channel from
 * the store under the store mutex and then appends one own event for that channel. Edits and
 * reactions serialize their content, encrypt it for the channel and append it with an empty plain
 * body. A delete appends `delete_body` in plain form. `own_channel` turns every lookup failure,
 * including store errors, into "no es tuyo". `react` instead returns the store's own errors.
 */
#include "core/client/messaging/edit.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/client/client.h"
#include "core/client/error_code.h"
#include "core/client/events/append.h"
#include "core/client/events/apply.h"
#include "core/client/events/body_crypto.h"
#include "core/client/meta.h"
#include "core/client/sql.h"
#include "core/model/content.h"
#include "core/model/unicode.h"

namespace client {
namespace {

// The channel of the one row `sql` selects for `id` (and `flag` as ?2), or "no es tuyo".
base::Result<std::string> own_channel(Client& c, std::string_view sql, std::string_view id,
                                      std::optional<std::int64_t> flag = std::nullopt) {
  // The lock is held until the statement and its text are finished, so no other store user can
  // step in between.
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare(sql);
  if (!st) return fail_code(kErrNotYours);
  // The flag is bound as `?2`. In `delete_message` an admin binds 1, which makes `mine=1 OR 1`
  // true, so any existing message qualifies.
  auto bound = flag ? bind_all(*st, {id, *flag}) : bind_all(*st, {id});
  if (!bound) return fail_code(kErrNotYours);
  auto more = st->step();
  // A step error and a missing row give the same "no es tuyo", so the caller cannot tell a store
  // failure from a foreign message.
  if (!more || !*more) return fail_code(kErrNotYours);
  auto channel = st->text(0);
  if (!channel) return fail_code(kErrNotYours);
  return std::move(*channel);
}

base::Result<void> append_sealed(Client& c, const std::string& channel, model::EventKind kind,
                                 const std::string& json) {
  // The JSON text is encrypted as raw bytes. The result travels as the event's sealed part, and
  // the plain body is an empty `json::Value`.
  auto enc = encrypt_body(c, channel,
                          std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  if (!enc) return base::fail(std::move(enc).error());
  auto appended = append_event(c, channel, kind, json::Value(), std::move(*enc));
  if (!appended) return base::fail(std::move(appended).error());
  return {};
}

}  // namespace

base::Result<void> edit_message(Client& c, std::string_view id, std::string_view text) {
  // The applier ignores plain edits of deleted messages: refusing here keeps an edit that
  // changes nothing from being reported as done.
  auto channel = own_channel(c, "SELECT channel FROM messages WHERE id=? AND mine=1 AND deleted=0", id);
  if (!channel) return base::fail(std::move(channel).error());
  model::EditContent content;
  content.target = std::string(id);
  content.text = std::string(text);
  return append_sealed(c, *channel, model::EventKind::msg_edit, content.serialize());
}

base::Result<void> delete_message(Client& c, std::string_view id) {
  auto self = self_identity(c);
  // Without an own identity the user counts as not an admin, so only rows with `mine=1` match.
  const bool admin = self && self->person.role == model::Role::admin;
  auto channel = own_channel(c, "SELECT channel FROM messages WHERE id=? AND (mine=1 OR ?2)", id,
                             std::int64_t{admin ? 1 : 0});
  if (!channel) return base::fail(std::move(channel).error());
  auto appended = append_event(c, *channel, model::EventKind::msg_delete, model::delete_body(id),
                               std::nullopt);
  if (!appended) return base::fail(std::move(appended).error());
  return {};
}

base::Result<void> react(Client& c, std::string_view id, std::string_view emoji) {
  // This comes first, so an unjoined device fails with `my_person`'s error before any store read.
  auto person = my_person(c);
  if (!person) return base::fail(std::move(person).error());
  std::string channel, reactions;
  {
    std::lock_guard lock(c.store_mutex());
    auto st = c.db().prepare("SELECT channel, reactions FROM messages WHERE id=?");
    if (!st) return base::fail(std::move(st).error());
    if (auto b = bind_all(*st, {id}); !b) return base::fail(std::move(b).error());
    auto more = st->step();
    if (!more) return base::fail(std::move(more).error());
    // An unknown id is reported as a store-kind error with `kErrNoRow`, not as "no es tuyo" as in
    // edit and delete.
    if (!*more) return base::fail(base::Error(std::string(kErrNoRow), base::ErrorKind::store));
    auto ch = st->text(0);
    if (!ch) return base::fail(std::move(ch).error());
    auto r = st->text(1);
    if (!r) return base::fail(std::move(r).error());
    channel = std::move(*ch);
    reactions = std::move(*r);
  }
  auto map = model::read_string_list_map(reactions);
  // The applier stores a reaction under the emoji's first scalar values, so a longer emoji
  // is looked up by that key; the event still carries the emoji as given.
  bool on = true;
  // An unreadable reactions text leaves `map` empty, so `on` stays true and the event adds the
  // reaction.
  if (map) {
    // The result is false only when the own person is listed under the emoji's key, cut to its
    // first `kEmojiChars` scalar values.
    auto it = map->find(std::string(text::first_scalars(emoji, kEmojiChars)));
    if (it != map->end() && std::find(it->second.begin(), it->second.end(), *person) != it->second.end())
      on = false;
  }
  model::ReactionContent content;
  content.target = std::string(id);
  content.emoji = std::string(emoji);
  content.on = on;
  return append_sealed(c, channel, model::EventKind::reaction, content.serialize());
}

}  // namespace client
