#include "core/client/messaging/create_channel.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include "base/clock.h"
#include "base/crypto/sealed_box.h"
#include "base/crypto/sodium.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "core/channel/channel_event.h"
#include "core/channel/names.h"
#include "core/client/client.h"
#include "core/client/codec.h"
#include "core/client/events/append.h"
#include "core/client/events/ingest.h"
#include "core/client/log.h"
#include "core/client/messaging/channels.h"
#include "core/client/meta.h"
#include "core/client/sql.h"
#include "core/directory/lookup.h"
#include "core/model/channel.h"
#include "core/store/rows.h"

namespace client {
namespace {

// The key lives in this buffer only until it is stored and sealed.
struct ChannelKey {
  std::array<std::uint8_t, 32> bytes{};
  ChannelKey() {
    crypto::ensure_sodium();
    randombytes_buf(bytes.data(), bytes.size());
  }
  ~ChannelKey() { sodium_memzero(bytes.data(), bytes.size()); }
  ChannelKey(const ChannelKey&) = delete;
  ChannelKey& operator=(const ChannelKey&) = delete;
};

bool is_ai(const model::Directory& dir, std::string_view id) {
  auto p = directory::find_person(dir, id);
  return p && p->role == model::Role::ia;
}

// One sealed copy per readable device of each recipient, keyed by device key.
base::Result<model::KeyShare> seal_to_recipients(const model::Directory& dir,
                                                 const std::vector<std::string>& recipients,
                                                 const std::string& id, const ChannelKey& key) {
  model::KeyShare share;
  share.epoch = 0;
  const std::string label = channel::key_label(id, 0);
  for (const auto& person_id : recipients) {
    // A private member list keeps persons who were removed from the space; a key made after
    // their removal must not reach their devices.
    auto person = directory::find_person(dir, person_id);
    if (!person || !person->active) continue;
    for (const auto& d : dir.devices) {
      if (d.person != person_id || d.revoked) continue;
      auto box = parse_key_hex(d.boxkey);
      if (!box) continue;
      auto sealed = crypto::sealed_box_seal(*box, key.bytes, base::as_bytes(label));
      if (!sealed) return base::fail(std::move(sealed).error());
      share.keys[d.key] = encode_base64(*sealed);
    }
  }
  return share;
}

base::Result<std::optional<model::ChannelState>> stored_channel(Client& c, std::string_view id) {
  std::lock_guard lock(c.store_mutex());
  return store::channel(c.db(), id);
}

struct Verdict {
  int state = 0;  // 0 none yet, 1 accepted, 3 rejected
  std::string error;
};

// The anchor's answer to the channel's creation: a rejection first, as it is stored.
base::Result<Verdict> creation_verdict(Client& c, std::string_view id) {
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare(
      "SELECT error FROM events WHERE channel=? AND kind='channel.create' AND state=?");
  if (!st) return base::fail(std::move(st).error());
  if (auto b = bind_all(*st, {id, std::int64_t{3}}); !b) return base::fail(std::move(b).error());
  auto more = st->step();
  if (!more) return base::fail(std::move(more).error());
  if (*more) {
    auto text = st->opt_text(0);
    if (!text) return base::fail(std::move(text).error());
    return Verdict{3, text->value_or(std::string())};
  }
  auto ok = c.db().prepare("SELECT 1 FROM events WHERE channel=? AND kind='channel.create' AND state=1");
  if (!ok) return base::fail(std::move(ok).error());
  if (auto b = bind_all(*ok, {id}); !b) return base::fail(std::move(b).error());
  auto accepted = ok->step();
  if (!accepted) return base::fail(std::move(accepted).error());
  return Verdict{*accepted ? 1 : 0, {}};
}

}  // namespace

base::Result<StartedChannel> start_channel(Client& c, const NewChannel& req) {
  if (connection_state(c) != ConnectionState::online) {
    return base::fail(base::Error(std::string(kErrOffline)));
  }
  auto me = my_person(c);
  if (!me) return base::fail(std::move(me).error());
  auto cached = c.directory.get();
  if (!cached) return base::fail(base::Error(std::string(kErrNoDirectory)));
  const model::Directory dir = *cached;
  cached.reset();

  if (is_ai(dir, *me)) return base::fail(base::Error(std::string(kErrAiCreates)));
  for (const auto& m : req.members) {
    if (!directory::find_person(dir, m)) return base::fail(base::Error(std::string(kErrUnknownPerson)));
  }

  std::vector<std::string> members = req.members;
  std::string id;
  switch (req.kind) {
    case model::ChannelType::private_:
      if (std::find(members.begin(), members.end(), *me) == members.end()) members.push_back(*me);
      id = base::new_id();
      break;
    case model::ChannelType::dm:
      if (members.size() != 1) return base::fail(base::Error(std::string(kErrDmOnePerson)));
      members.push_back(*me);
      std::sort(members.begin(), members.end());
      id = channel::dm_id(members[0], members[1]);
      break;
    case model::ChannelType::public_:
      members.clear();
      id = base::new_id();
      break;
  }

  auto existing = stored_channel(c, id);
  if (!existing) return base::fail(std::move(existing).error());
  if (*existing) return StartedChannel{id, true};

  model::ChannelCreate body;
  body.kind = req.kind;
  body.topic = req.topic;
  body.members = members;
  if (req.kind == model::ChannelType::dm) {
    const bool with_ai = std::any_of(members.begin(), members.end(),
                                     [&](const std::string& m) { return is_ai(dir, m); });
    body.ai_mode = with_ai ? dir.settings.ai_default : model::AiMode::none;
  } else {
    auto name = channel::validate_name(req.name);
    if (!name) return base::fail(std::move(name).error());
    body.name = std::move(*name);
    body.ai_mode = dir.settings.ai_default;
  }

  const ChannelKey key;
  model::ChannelState state;
  state.id = id;
  state.kind = body.kind;
  state.name = body.name;
  state.topic = body.topic;
  state.members = body.members;
  state.ai_mode = body.ai_mode;
  state.created_by = *me;
  state.created = base::now_ms();
  auto share = seal_to_recipients(dir, channel::recipients(state, dir), id, key);
  if (!share) return base::fail(std::move(share).error());

  {
    std::lock_guard lock(c.store_mutex());
    auto put = run_sql(c.db(), "INSERT OR REPLACE INTO keys(channel,epoch,key) VALUES(?,0,?)",
                       {std::string_view(id), std::string_view(encode_base64(key.bytes))});
    if (!put) return base::fail(std::move(put).error());
  }
  auto created = append_event(c, id, model::EventKind::channel_create, body.to_value(), std::nullopt);
  if (!created) return base::fail(std::move(created).error());
  auto shared = append_event(c, id, model::EventKind::key_share, share->to_value(), std::nullopt);
  if (!shared) return base::fail(std::move(shared).error());
  return StartedChannel{id, false};
}

base::Result<std::optional<std::string>> channel_verdict(Client& c, std::string_view id) {
  auto there = stored_channel(c, id);
  if (!there) return base::fail(std::move(there).error());
  if (*there) return std::optional<std::string>(std::string(id));
  auto verdict = creation_verdict(c, id);
  if (!verdict) return base::fail(std::move(verdict).error());
  if (verdict->state == 1) {
    // An anchor need not send the pusher its own events back; once it has accepted the
    // creation, the stored own event is applied here.
    if (auto applied = process_pending(c, std::string(id)); !applied) {
      return base::fail(std::move(applied).error());
    }
  }
  if (verdict->state == 0) return std::optional<std::string>();
  // The channel can land between the two reads.
  there = stored_channel(c, id);
  if (!there) return base::fail(std::move(there).error());
  if (*there) return std::optional<std::string>(std::string(id));
  if (verdict->state == 1) return std::optional<std::string>();
  return base::fail(base::Error(std::move(verdict->error)));
}

boost::asio::awaitable<base::Result<std::string>> create_channel(std::shared_ptr<Client> c,
                                                                 NewChannel req,
                                                                 std::chrono::milliseconds wait) {
  const auto begin = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // A conversation the other person started while this device was away is only found once
  // the connection's history is stored; creating it again before then would put a key of
  // this device's own in place of the one the other side shares.
  while (req.kind == model::ChannelType::dm && connection_state(*c) == ConnectionState::online &&
         c->caught_ups.load() <= c->caught_ups_at_connect.load()) {
    if (std::chrono::steady_clock::now() - begin >= wait) {
      co_return base::fail(base::Error(std::string(kErrTimeout)));
    }
    timer.expires_after(kChannelVerdictPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  auto started = co_await base::sync::run_blocking([&] { return start_channel(*c, req); });
  if (!started) co_return base::fail(std::move(started).error());
  if (started->existed) co_return started->id;

  for (;;) {
    if (std::chrono::steady_clock::now() - begin >= wait) {
      co_return base::fail(base::Error(std::string(kErrTimeout)));
    }
    auto verdict = co_await base::sync::run_blocking([&] { return channel_verdict(*c, started->id); });
    if (!verdict) co_return base::fail(std::move(verdict).error());
    if (*verdict) co_return std::move(**verdict);
    timer.expires_after(kChannelVerdictPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

base::Result<bool> general_missing(Client& c) {
  auto me = self_identity(c);
  if (!me) return base::fail(base::Error(std::string(kErrNotJoined)));
  if (me->person.role != model::Role::admin) return false;
  std::lock_guard lock(c.store_mutex());
  auto channels = store::load_channels(c.db());
  if (!channels) return base::fail(std::move(channels).error());
  for (const auto& e : *channels) {
    if (e.state.kind == model::ChannelType::public_) return false;
  }
  // An own creation still queued, or pushed by a session that ended before the anchor's
  // answer, becomes that channel once accepted: creating another would make a second one.
  auto own = c.db().prepare(
      "SELECT 1 FROM events WHERE kind='channel.create' AND author=? AND state<>3 AND "
      "json_extract(raw,'$.body.kind')='public' LIMIT 1");
  if (!own) return base::fail(std::move(own).error());
  if (auto b = bind_all(*own, {std::string_view(c.device_key())}); !b)
    return base::fail(std::move(b).error());
  auto pending = own->step();
  if (!pending) return base::fail(std::move(pending).error());
  if (*pending) return false;
  auto done = store::meta_get(c.db(), kMetaGeneralDone);
  if (!done) return base::fail(std::move(done).error());
  return !done->has_value();
}

boost::asio::awaitable<void> create_channel_task(std::shared_ptr<Client> c) {
  auto run = [&]() -> boost::asio::awaitable<base::Result<void>> {
    auto missing = co_await base::sync::run_blocking([&] { return general_missing(*c); });
    if (!missing) co_return base::fail(std::move(missing).error());
    if (!*missing) co_return base::Result<void>{};
    NewChannel general;
    general.name = std::string(kGeneralChannel);
    auto id = co_await create_channel(c, std::move(general));
    if (!id) co_return base::fail(std::move(id).error());
    co_return co_await base::sync::run_blocking([&] {
      std::lock_guard lock(c->store_mutex());
      return store::meta_put(c->db(), kMetaGeneralDone, "1");
    });
  };
  auto done = co_await run();
  if (!done) logger()->warn("#general: {}", done.error().display());
}

}  // namespace client
