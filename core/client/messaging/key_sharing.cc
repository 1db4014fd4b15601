/*
 * Passes current channel keys to devices that do not yet have a copy. `read_state` reads, under
 * one store lock, every channel that has a stored key and lists this person among its recipients,
 * along with its latest epoch and the devices already recorded in `shared`. `seal_copies` seals
 * that key to each eligible device that lacks it. `share_channel_keys` appends one `key.share`
 * event per channel that got copies, after the lock is released. Every copy is sealed before the
 * first append, so a sealing error appends nothing; an append error can still leave earlier
 * channels' events appended.
 */
#include "core/client/messaging/key_sharing.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/crypto/sealed_box.h"
#include "base/log.h"
#include "core/channel/channel_event.h"
#include "core/channel/names.h"
#include "core/client/client.h"
#include "core/client/codec.h"
#include "core/client/events/append.h"
#include "core/client/log.h"
#include "core/client/meta.h"
#include "core/client/sql.h"
#include "core/directory/lookup.h"
#include "core/model/channel.h"
#include "core/store/rows.h"

namespace client {
namespace {

struct PendingShare {
  std::string channel;
  model::KeyShare share;
};

// Returns the devices recorded for this channel and epoch. The statement is prepared through the
// cache, so the caller must hold the store lock, as `read_state` does.
base::Result<std::set<std::string>> holders(store::Db& db, std::string_view channel,
                                            std::int64_t epoch) {
  auto st = db.prepare_cached("SELECT device FROM shared WHERE channel=? AND epoch=?");
  if (!st) return base::fail(std::move(st).error());
  if (auto b = bind_all(*st, {channel, epoch}); !b) return base::fail(std::move(b).error());
  std::set<std::string> out;
  for (;;) {
    auto more = st->step();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return out;
    auto d = st->text(0);
    if (!d) return base::fail(std::move(d).error());
    out.insert(std::move(*d));
  }
}

struct ChannelKeyState {
  std::string channel;
  std::vector<std::string> recipients;
  std::int64_t epoch = 0;
  store::ChannelKey key;
  std::set<std::string> holders;
};

// What the store says, read under its lock: the channels this person may pass keys of.
base::Result<std::vector<ChannelKeyState>> read_state(Client& c, const model::Directory& dir,
                                                      const std::string& me) {
  std::vector<ChannelKeyState> out;
  std::lock_guard lock(c.store_mutex());
  auto channels = store::load_channels(c.db());
  if (!channels) return base::fail(std::move(channels).error());
  for (const auto& e : *channels) {
    auto key = store::latest_channel_key(c.db(), e.state.id);
    if (!key) return base::fail(std::move(key).error());
    // A channel with no stored key has nothing to pass on and is left out.
    if (!*key) continue;
    auto recipients = channel::recipients(e.state, dir);
    // Only channels where this person is a recipient qualify, since only their keys may be passed
    // on.
    if (std::find(recipients.begin(), recipients.end(), me) == recipients.end()) continue;
    auto held = holders(c.db(), e.state.id, (*key)->first);
    if (!held) return base::fail(std::move(held).error());
    out.push_back({e.state.id, std::move(recipients), (*key)->first, (*key)->second, std::move(*held)});
  }
  return out;
}

base::Result<std::optional<PendingShare>> seal_copies(Client& c, const model::Directory& dir,
                                                      const ChannelKeyState& st) {
  model::KeyShare share;
  // The stored epoch is narrowed to 32 bits for the event and for the label.
  share.epoch = static_cast<std::uint32_t>(st.epoch);
  // The channel id and epoch label are the sealed box's associated data. A copy opens only under
  // the same label, for example `key_label(id, 0)` for epoch 0.
  const std::string label = channel::key_label(st.channel, share.epoch);
  const auto aad = std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  for (const auto& person_id : st.recipients) {
    // A removed person keeps its place in a private member list; its devices must not
    // receive keys written after the removal.
    auto person = directory::find_person(dir, person_id);
    if (!person || !person->active) continue;
    for (const auto& d : dir.devices) {
      // The own device is skipped, as are revoked devices and those already in `holders`. This
      // loop never re-sends a copy.
      if (d.person != person_id || d.revoked || st.holders.contains(d.key) || d.key == c.device_key())
        continue;
      auto box = parse_key_hex(d.boxkey);
      // A box key that does not parse drops that device silently; the other devices still get
      // their copies.
      if (!box) continue;
      auto sealed = crypto::sealed_box_seal(*box, st.key.bytes, aad);
      if (!sealed) return base::fail(std::move(sealed).error());
      share.keys[d.key] = encode_base64(*sealed);
    }
  }
  // When no device needs a copy, the result is an empty optional, so no event is appended for this
  // channel.
  if (share.keys.empty()) return std::optional<PendingShare>();
  return std::optional<PendingShare>(PendingShare{st.channel, std::move(share)});
}

}  // namespace

base::Result<void> share_channel_keys(Client& c) {
  auto cached = c.directory.get();
  // Without a cached directory nothing can be addressed, and the call succeeds doing nothing.
  if (!cached) return {};
  const model::Directory& dir = *cached;
  auto me = my_person(c);
  if (!me) return base::fail(std::move(me).error());
  auto state = read_state(c, dir, *me);
  if (!state) return base::fail(std::move(state).error());
  std::vector<PendingShare> pending;
  for (const auto& st : *state) {
    auto share = seal_copies(c, dir, st);
    if (!share) return base::fail(std::move(share).error());
    if (*share) pending.push_back(std::move(**share));
  }
  auto log = logger();
  // Appends happen after `read_state` has released the store lock, one event per channel, in the
  // order of the loaded channels.
  for (auto& p : pending) {
    log->info("reparto la llave de {} a {} aparato(s)", p.channel, p.share.keys.size());
    auto appended = append_event(c, p.channel, model::EventKind::key_share, p.share.to_value(), std::nullopt);
    if (!appended) return base::fail(std::move(appended).error());
  }
  return {};
}

}  // namespace client
