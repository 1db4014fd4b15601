#include "core/client/messaging/channels.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/channel/names.h"
#include "core/client/client.h"
#include "core/client/error_code.h"
#include "core/client/events/append.h"
#include "core/client/messaging/send.h"
#include "core/client/meta.h"
#include "core/client/sql.h"
#include "core/directory/lookup.h"
#include "core/directory/persons.h"
#include "core/model/unicode.h"
#include "core/store/rows.h"
#include "core/wire/client_msg.h"

namespace client {
namespace {

base::Result<std::int64_t> count(store::Db& db, std::string_view sql,
                                 std::initializer_list<SqlArg> args) {
  auto st = db.prepare(sql);
  if (!st) return base::fail(std::move(st).error());
  if (auto b = bind_all(*st, args); !b) return base::fail(std::move(b).error());
  auto more = st->step();
  if (!more) return base::fail(std::move(more).error());
  if (!*more) return std::int64_t{0};
  auto v = st->opt_int64(0);
  if (!v) return base::fail(std::move(v).error());
  return v->value_or(0);
}

bool hidden(store::Db& db, std::string_view id) {
  auto v = count(db, "SELECT hidden FROM channels WHERE id=?", {id});
  return v && *v != 0;
}

bool has_ai_member(const model::ChannelState& ch, const model::Directory& dir) {
  return std::any_of(ch.members.begin(), ch.members.end(), [&](const std::string& id) {
    auto p = directory::find_person(dir, id);
    return p && p->role == model::Role::ia;
  });
}

base::Result<ChannelSummary> summarize(Client& c, const store::ChannelEntry& e,
                                       const std::string& me, const std::string& pattern) {
  const auto& ch = e.state;
  store::Db& db = c.db();
  auto unread = count(db,
                      "SELECT COUNT(*) FROM messages WHERE channel=? AND mine=0 AND deleted=0 "
                      "AND imp IS NULL AND n>?",
                      {ch.id, e.last_read});
  if (!unread) return base::fail(std::move(unread).error());
  auto mentions = count(db,
                        "SELECT COUNT(*) FROM messages WHERE channel=? AND mine=0 AND deleted=0 "
                        "AND imp IS NULL AND n>? AND (mentions LIKE ? OR mentions LIKE "
                        "'%\"@channel\"%')",
                        {ch.id, e.last_read, pattern});
  if (!mentions) return base::fail(std::move(mentions).error());
  std::optional<std::int64_t> last_ts;
  {
    auto st = db.prepare("SELECT MAX(ts) FROM messages WHERE channel=?");
    if (!st) return base::fail(std::move(st).error());
    if (auto b = bind_all(*st, {ch.id}); !b) return base::fail(std::move(b).error());
    auto more = st->step();
    if (!more) return base::fail(std::move(more).error());
    if (*more) {
      auto v = st->opt_int64(0);
      if (!v) return base::fail(std::move(v).error());
      last_ts = *v;
    }
  }
  auto key = store::latest_channel_key(db, ch.id);
  if (!key) return base::fail(std::move(key).error());

  ChannelSummary s;
  s.id = ch.id;
  s.kind = ch.kind;
  s.name = ch.name;
  s.topic = ch.topic;
  s.members = ch.members;
  s.ai_mode = ch.ai_mode;
  const bool dm = ch.kind == model::ChannelType::dm;
  if (dm) {
    for (const auto& m : ch.members) {
      if (m != me) {
        s.dm_with = m;
        break;
      }
    }
    auto dir = c.directory.get();
    if (dir && !has_ai_member(ch, *dir)) s.ai_mode = model::AiMode::none;
  }
  s.unread = static_cast<std::uint32_t>(*unread);
  s.mentions = dm ? s.unread : static_cast<std::uint32_t>(*mentions);
  s.last_ts = last_ts.value_or(ch.created);
  s.last_read = e.last_read;
  s.locked = !key->has_value();
  s.muted = e.muted;
  s.created = ch.created;
  s.created_by = ch.created_by;
  s.archived = ch.archived;
  return s;
}

base::Result<void> require_online(Client& c) {
  if (connection_state(c) != ConnectionState::online) return fail_code(kErrOffline);
  return {};
}

base::Result<void> append_plain(Client& c, std::string_view channel, model::EventKind kind,
                                json::Value body) {
  auto appended = append_event(c, channel, kind, std::move(body), std::nullopt);
  if (!appended) return base::fail(std::move(appended).error());
  return {};
}

base::Result<void> set_flag(Client& c, std::string_view sql, std::string_view channel, bool on) {
  {
    std::lock_guard lock(c.store_mutex());
    if (auto r = run_sql(c.db(), sql, {std::int64_t{on ? 1 : 0}, channel}); !r) return r;
  }
  emit(c, ui::Channels{});
  return {};
}

}  // namespace

base::Result<std::vector<ChannelSummary>> channel_summaries(Client& c) {
  auto me = my_person(c);
  if (!me) return base::fail(std::move(me).error());
  const std::string pattern = "%\"" + *me + "\"%";
  std::vector<ChannelSummary> out;
  {
    std::lock_guard lock(c.store_mutex());
    auto channels = store::load_channels(c.db());
    if (!channels) return base::fail(std::move(channels).error());
    for (const auto& e : *channels) {
      if (e.state.deleted || hidden(c.db(), e.state.id)) continue;
      // The anchor may hand every device the creation of a private channel; one the own person
      // is not in can never be read here and is no conversation of this person.
      if (e.state.kind == model::ChannelType::private_ &&
          std::find(e.state.members.begin(), e.state.members.end(), *me) == e.state.members.end()) {
        continue;
      }
      auto s = summarize(c, e, *me, pattern);
      if (!s) return base::fail(std::move(s).error());
      out.push_back(std::move(*s));
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(text::lower(out[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ChannelSummary> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

base::Result<void> mark_read(Client& c, std::string_view channel) {
  std::int64_t upto = 0;
  {
    std::lock_guard lock(c.store_mutex());
    auto n = count(c.db(), "SELECT MAX(n) FROM messages WHERE channel=?", {channel});
    if (!n) return base::fail(std::move(n).error());
    upto = *n;
    if (auto r = run_sql(c.db(), "UPDATE channels SET last_read=MAX(last_read,?) WHERE id=?",
                         {upto, channel});
        !r)
      return r;
  }
  if (upto != 0) {
    if (auto sender = session_sender(c)) {
      (*sender)->try_send(wire::ClientMsg(
          wire::ClientMsg::Read{std::string(channel), static_cast<std::uint64_t>(upto)}));
    }
  }
  emit(c, ui::Channels{});
  return {};
}

base::Result<void> set_muted(Client& c, std::string_view channel, bool muted) {
  return set_flag(c, "UPDATE channels SET muted=? WHERE id=?", channel, muted);
}

base::Result<void> set_hidden(Client& c, std::string_view channel, bool hide) {
  return set_flag(c, "UPDATE channels SET hidden=? WHERE id=?", channel, hide);
}

void send_typing(Client& c, std::string_view channel) {
  if (auto sender = session_sender(c)) {
    (*sender)->try_send(wire::ClientMsg(wire::ClientMsg::Typing{std::string(channel)}));
  }
}

base::Result<void> leave_channel(Client& c, std::string_view channel) {
  if (auto r = require_online(c); !r) return r;
  if (!anchor_has_cap(c, kCapChannelOps)) return fail_code(kErrAnchorOld);
  auto me = my_person(c);
  if (!me) return base::fail(std::move(me).error());
  model::ChannelMembers body;
  body.remove.push_back(*me);
  return append_plain(c, channel, model::EventKind::channel_members, body.to_value());
}

base::Result<void> update_channel(Client& c, std::string_view channel, model::ChannelUpdate update) {
  if (auto r = require_online(c); !r) return r;
  if (update.name) {
    auto name = channel::validate_name(*update.name);
    if (!name) return base::fail(std::move(name).error());
    update.name = std::move(*name);
  }
  return append_plain(c, channel, model::EventKind::channel_update, update.to_value());
}

base::Result<void> add_members(Client& c, std::string_view channel,
                               const std::vector<std::string>& persons) {
  if (auto r = require_online(c); !r) return r;
  auto dir = c.directory.get();
  if (!dir) return fail_code(kErrUnknownPerson);
  for (const auto& id : persons) {
    if (!directory::find_person(*dir, id)) return fail_code(kErrUnknownPerson);
  }
  model::ChannelMembers body;
  body.add = persons;
  return append_plain(c, channel, model::EventKind::channel_members, body.to_value());
}

base::Result<model::Person> check_channel_peer(Client& c, std::string_view channel,
                                               std::string_view key, bool allow_ai) {
  auto dir = c.directory.get();
  if (!dir) return fail_code(kErrNoDirectory);
  auto device = directory::find_by_key(*dir, key);
  if (!device) return fail_code(kErrNotInSpace);
  if (device->revoked) return fail_code(kErrRevoked);
  auto person = directory::find_person(*dir, device->person);
  if (!person) return fail_code(kErrNotInSpace);
  if (!person->active) return fail_code(kErrRevoked);
  if (!allow_ai && person->role == model::Role::ia) return fail_code(kErrAiNotAllowed);
  if (key == c.device_key()) return fail_code(kErrSelf);
  std::optional<model::ChannelState> state;
  {
    std::lock_guard lock(c.store_mutex());
    auto ch = store::channel(c.db(), channel);
    if (!ch) return base::fail(std::move(ch).error());
    state = std::move(*ch);
  }
  if (!state) return fail_code(kErrUnknownChannel);
  const std::vector<std::string> participants = state->kind == model::ChannelType::public_
                                                    ? directory::active_ids(*dir)
                                                    : state->members;
  if (std::find(participants.begin(), participants.end(), person->id) == participants.end())
    return fail_code(kErrNotMember);
  return std::move(*person);
}

base::Result<std::vector<std::string>> channel_peer_devices(Client& c, std::string_view channel,
                                                            bool allow_ai) {
  auto dir = c.directory.get();
  if (!dir) return fail_code(kErrNoDirectory);
  std::set<std::string> keys;
  for (const auto& d : dir->devices) {
    if (d.revoked || d.key == c.device_key()) continue;
    if (check_channel_peer(c, channel, d.key, allow_ai)) keys.insert(d.key);
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

}  // namespace client
