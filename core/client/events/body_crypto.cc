/*
 * Seals and opens message bodies under a channel's stored keys, binding each ciphertext to its
 * channel through associated data made of a fixed prefix and the channel id. encrypt_body reads
 * the newest key under the store lock, seals outside it and records that key's epoch beside the
 * Base64 text. Opening is split in two: body_key, which needs the store and can cache lookups in a
 * KeyMemo, and open_body, which needs only the key. decrypt_body joins them and can take a result
 * opened earlier instead.
 */
#include "core/client/events/body_crypto.h"

#include <mutex>

#include "base/crypto/aead.h"
#include "base/crypto/blake3.h"
#include "core/client/client.h"
#include "core/client/codec.h"
#include "core/store/rows.h"

namespace client {

namespace {
// Sealing and opening both build the associated data here, so a body copied into another channel
// fails authentication instead of opening.
std::string msg_ad(std::string_view channel) {
  std::string ad(kMsgAdPrefix);
  ad += channel;
  return ad;
}
}  // namespace

base::Result<model::Enc> encrypt_body(Client& c, std::string_view channel,
                                      std::span<const std::uint8_t> plain) {
  std::optional<std::pair<std::int64_t, store::ChannelKey>> key;
  {
    std::lock_guard lock(c.store_mutex());
    auto k = store::latest_channel_key(c.db(), channel);
    if (!k) return base::fail(std::move(k).error());
    // The key is copied out so the lock is released before the sealing work.
    key = std::move(*k);
  }
  if (!key) return base::fail(base::Error(std::string(kErrNoKey)));
  const std::string ad = msg_ad(channel);
  auto sealed = crypto::aead_seal(key->second.bytes, plain, base::as_bytes(ad));
  if (!sealed) return base::fail(std::move(sealed).error());
  return model::Enc{static_cast<std::uint32_t>(key->first), encode_base64(*sealed)};
}

base::Result<std::optional<store::ChannelKey>> body_key(store::Db& db, std::string_view channel,
                                                        const model::Enc& enc, KeyMemo* memo) {
  // An imported epoch maps back to the epoch whose key it derives from: 1000003 looks up epoch 3,
  // and 5 stays 5.
  const std::int64_t epoch = enc.epoch >= kImportEpochBase ? enc.epoch - kImportEpochBase : enc.epoch;
  if (memo) {
    for (const auto& e : memo->entries) {
      if (e.epoch == epoch && e.channel == channel) return e.key;
    }
  }
  auto key = store::channel_key(db, channel, epoch);
  // Found and not-stored keys are both kept, so a missing key is not looked up twice; store errors
  // are not kept.
  if (key && memo) memo->entries.push_back({std::string(channel), epoch, *key});
  return key;
}

base::Result<base::Bytes> open_body(const store::ChannelKey& key, std::string_view channel,
                                    const model::Enc& enc) {
  // A copy, so deriving the import key leaves the caller's stored key unchanged.
  store::ChannelKey k = key;
  if (enc.epoch >= kImportEpochBase) {
    auto derived = crypto::blake3_keyed(k.bytes, base::as_bytes(kImportKeyInput));
    k.bytes = derived;
    // The temporary derived bytes are zeroed once copied into `k`.
    std::fill(derived.begin(), derived.end(), 0);
  }
  auto sealed = decode_base64(enc.ct);
  if (!sealed) return base::fail(base::Error(std::string(kErrBase64)));
  const std::string ad = msg_ad(channel);
  return crypto::aead_open(k.bytes, *sealed, base::as_bytes(ad));
}

base::Result<std::optional<base::Bytes>> decrypt_body(store::Db& db, std::string_view channel,
                                                      const std::optional<model::Enc>& enc,
                                                      OpenedBody* ahead, KeyMemo* memo) {
  if (!enc) return base::fail(base::Error(std::string(kErrNoEnc)));
  auto key = body_key(db, channel, *enc, memo);
  if (!key) return base::fail(std::move(key).error());
  // No stored key yields an empty result rather than an error, and `enc.ct` is never decoded.
  if (!*key) return std::optional<base::Bytes>();
  // The earlier result is used only if it was opened under the same key bytes now stored; moving
  // it out leaves `ahead` unusable for a second call.
  auto plain = ahead && ahead->key.bytes == (*key)->bytes ? std::move(ahead->plain)
                                                          : open_body(**key, channel, *enc);
  if (!plain) return base::fail(std::move(plain).error());
  return std::optional<base::Bytes>(std::move(*plain));
}

}  // namespace client
