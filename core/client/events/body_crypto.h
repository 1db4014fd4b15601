// Message bodies sealed under their channel's key: XChaCha20-Poly1305 with the associated data
// "vokra msg|" + channel id, carried as Enc{epoch, ct}, ct = unpadded standard Base64 of
// nonce || ciphertext || tag. Epochs from 1000000 up are imported history: their key is the
// BLAKE3 keyed hash of "vokra import key v1" under the key of epoch - 1000000.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "core/model/event.h"
#include "core/store/db.h"
#include "core/store/rows.h"

namespace client {
class Client;

inline constexpr std::uint32_t kImportEpochBase = 1000000;
inline constexpr std::string_view kImportKeyInput = "vokra import key v1";
inline constexpr std::string_view kMsgAdPrefix = "vokra msg|";
inline constexpr std::string_view kErrNoKey = "no_key";
inline constexpr std::string_view kErrNoEnc = "sin contenido cifrado";

// Seals under the channel's newest key; "no_key" when it has none. Takes the store lock only
// to read the key.
base::Result<model::Enc> encrypt_body(Client& c, std::string_view channel,
                                      std::span<const std::uint8_t> plain);

// A body opened ahead of its apply (on the check pool), with the stored key it was opened
// under: decrypt_body takes its result only while the store holds that same key.
struct OpenedBody {
  store::ChannelKey key;
  base::Result<base::Bytes> plain;
};

// The stored keys the bodies of one batch were opened under, each channel and epoch read
// once. Only a key share stores a key: whoever applies one forgets them first.
struct KeyMemo {
  struct Entry {
    std::string channel;
    std::int64_t epoch = 0;
    std::optional<store::ChannelKey> key;
  };
  std::vector<Entry> entries;
};

// Nothing (and no error) when the key of the needed epoch is not stored, decided before `ct`
// is looked at. Errors: "sin contenido cifrado", "base64", "cifrado corto",
// "no se pudo descifrar", store errors. The caller holds the store lock. `ahead`, when given,
// is this body opened earlier; its result is moved out when its key is the stored one. `memo`,
// when given, serves and keeps the keys read.
base::Result<std::optional<base::Bytes>> decrypt_body(store::Db& db, std::string_view channel,
                                                      const std::optional<model::Enc>& enc,
                                                      OpenedBody* ahead = nullptr,
                                                      KeyMemo* memo = nullptr);

// The stored key of the epoch `enc` needs (imported epochs map to their base epoch).
base::Result<std::optional<store::ChannelKey>> body_key(store::Db& db, std::string_view channel,
                                                        const model::Enc& enc,
                                                        KeyMemo* memo = nullptr);

// decrypt_body past its key lookup: opens `enc` under the stored `key` of its epoch. Needs no
// store.
base::Result<base::Bytes> open_body(const store::ChannelKey& key, std::string_view channel,
                                    const model::Enc& enc);

}  // namespace client
