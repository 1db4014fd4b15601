/*
 * Builds test data for the client: random keys, a second device that signs sequenced events, seals
 * message bodies and shares channel keys, a fake anchor that signs directories and numbers events,
 * and helpers that write meta, keys and directories into a Client's store or print query rows as
 * text. Store writes hold the client's store mutex.
 */
#include "core/client/testing/fixtures.h"

#include <sodium.h>

#include <mutex>

#include "base/clock.h"
#include "base/crypto/aead.h"
#include "base/crypto/sealed_box.h"
#include "base/crypto/sodium.h"
#include "core/channel/channel_event.h"
#include "core/client/codec.h"
#include "core/client/meta.h"
#include "core/model/event_sign.h"
#include "core/store/rows.h"

namespace client::testing {

Key32 random_key() {
  // randombytes_buf needs libsodium started first.
  crypto::ensure_sodium();
  Key32 k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

DeviceFixture::DeviceFixture(std::string person)
    : DeviceFixture(std::move(person), random_key(), random_key()) {}

DeviceFixture::DeviceFixture(std::string person, const Key32& seed, const Key32& box_secret)
    : person_(std::move(person)), seed_(seed), box_secret_(box_secret) {
  // The signing key comes from the seed, so the same seed always gives the same device key.
  signing_.emplace(crypto::SigningKey::from_seed(seed_));
}

std::string DeviceFixture::device_key() const { return base::hex_encode(signing_->public_key()); }

std::string DeviceFixture::box_public_hex() const {
  return base::hex_encode(crypto::x25519_public(box_secret_));
}

model::Event DeviceFixture::sign(std::string channel, model::EventKind kind, json::Value body,
                                 std::optional<model::Enc> enc) {
  // seq_ starts at 1 and grows by one per signed event, so a device's first three events carry 1,
  // 2 and 3; each takes its timestamp from base::now_ms.
  return event::sign_new(*signing_, std::move(channel), person_, seq_++, base::now_ms(), kind,
                         std::move(body), std::move(enc));
}

model::Enc DeviceFixture::seal(const Key32& key, std::uint32_t epoch, std::string_view channel,
                               std::string_view plain) {
  // The associated data is a fixed prefix followed by the channel name, which ties the sealed body
  // to that channel.
  std::string ad = "vokra msg|";
  ad += channel;
  auto sealed = crypto::aead_seal(key, base::as_bytes(plain), base::as_bytes(ad));
  return model::Enc{epoch, encode_base64(*sealed)};
}

model::Event DeviceFixture::msg(std::string channel, const Key32& key, std::uint32_t epoch,
                                std::string_view content_json, json::Value body) {
  auto enc = seal(key, epoch, channel, content_json);
  return sign(std::move(channel), model::EventKind::msg, std::move(body), std::move(enc));
}

model::Event DeviceFixture::share(std::string channel, std::uint32_t epoch, const Key32& key,
                                  const std::map<std::string, crypto::PublicKey>& to) {
  json::Value keys = json::Value::object();
  // One label, built from channel and epoch, goes into every recipient's sealed copy; the body
  // maps each device key to its base64 sealed key.
  const std::string label = channel::key_label(channel, epoch);
  for (const auto& [device, box] : to) {
    auto sealed = crypto::sealed_box_seal(box, key, base::as_bytes(label));
    keys.set(device, encode_base64(*sealed));
  }
  json::Value body = json::Value::object();
  body.set("epoch", epoch);
  body.set("keys", std::move(keys));
  return sign(std::move(channel), model::EventKind::key_share, std::move(body));
}

FakeAnchor::FakeAnchor() : FakeAnchor(random_key()) {}

FakeAnchor::FakeAnchor(const Key32& space_seed) : seed_(space_seed) {
  key_.emplace(crypto::SigningKey::from_seed(seed_));
}

std::string FakeAnchor::space_key_hex() const { return base::hex_encode(key_->public_key()); }

model::SpaceInfo FakeAnchor::space_info(std::string id, std::string name) const {
  model::SpaceInfo s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.space_key = space_key_hex();
  s.anchor_key = std::string(64, '0');
  s.created = 1700000000000;
  return s;
}

model::SignedDirectory FakeAnchor::sign(const model::Directory& dir) const {
  model::SignedDirectory s;
  s.body = dir;
  // The signature covers the bytes of raw, the directory's serialized text, and is stored
  // hex-encoded.
  s.raw = dir.serialize();
  s.sig = base::hex_encode(key_->sign(base::as_bytes(*s.raw)));
  return s;
}

std::vector<model::Stored> FakeAnchor::number(const std::vector<model::Event>& events) {
  std::vector<model::Stored> out;
  for (const auto& ev : events) {
    const std::string id = event::compute_id(ev);
    // try_emplace keeps an existing number, so a repeated event gets its first number back; e.g.
    // with next_n_ at 1, events A, B, A get 1, 2, 1 and next_n_ ends at 3.
    auto [it, fresh] = known_.try_emplace(id, next_n_);
    if (fresh) ++next_n_;
    // The second field is read from base::now_ms on each call, repeated events included.
    out.push_back(model::Stored{it->second, base::now_ms(), ev});
  }
  return out;
}

base::Result<void> set_directory(Client& c, const model::SignedDirectory& dir) {
  auto text = dir.serialize();
  if (!text) return base::fail(std::move(text).error());
  {
    std::lock_guard lock(c.store_mutex());
    if (auto e = store::meta_put(c.db(), kMetaDirectory, *text); !e) return e;
  }
  // The cache is swapped only after the meta write succeeds, so a failed write leaves the old
  // directory cached.
  c.directory.exchange(std::make_shared<const model::Directory>(dir.body));
  return {};
}

base::Result<void> join(Client& c, const model::SpaceInfo& space, const std::string& person,
                        const model::SignedDirectory& dir) {
  {
    std::lock_guard lock(c.store_mutex());
    if (auto e = store::meta_put(c.db(), kMetaSpace, space.serialize()); !e) return e;
    // Separate statements: a failure here leaves the space entry already stored.
    if (auto e = store::meta_put(c.db(), kMetaPerson, person); !e) return e;
  }
  // The lock's scope has ended here, and set_directory takes the store mutex itself.
  return set_directory(c, dir);
}

base::Result<void> put_key(Client& c, std::string_view channel, std::uint32_t epoch,
                           const Key32& key) {
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare("INSERT OR REPLACE INTO keys(channel,epoch,key) VALUES(?,?,?)");
  if (!st) return base::fail(std::move(st).error());
  if (auto e = st->bind(1, channel); !e) return e;
  if (auto e = st->bind(2, static_cast<std::int64_t>(epoch)); !e) return e;
  if (auto e = st->bind(3, encode_base64(key)); !e) return e;
  return st->run();
}

model::Person person(std::string id, std::string name, model::Role role) {
  model::Person p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.role = role;
  p.created = 1;
  return p;
}

model::Device device(std::string key, std::string boxkey, std::string person) {
  model::Device d;
  d.key = std::move(key);
  d.boxkey = std::move(boxkey);
  d.person = std::move(person);
  d.name = "host";
  d.os = "linux";
  d.added = 1;
  return d;
}

std::string query_rows(Client& c, const std::string& sql) {
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare(sql);
  if (!st) return "error: " + st.error().display();
  std::string out;
  for (;;) {
    auto more = st->step();
    // A step failure appends its error after the rows already printed.
    if (!more) return out + "error: " + more.error().display();
    if (!*more) break;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i) out += '|';
      // Text is tried before the integer, and each is used only when present and non-empty or
      // non-zero; e.g. a row of text "a", NULL and 7 prints "a||7".
      if (auto v = st->opt_text(i); v && *v) {
        out += **v;
      } else if (auto n = st->opt_int64(i); n && *n) {
        out += std::to_string(**n);
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace client::testing
