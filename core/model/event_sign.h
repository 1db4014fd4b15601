// Signed events: the exact bytes an event's signature covers, signing an own event, its id, and
// checking a received event's author against the space's directory.
//
// Canonical bytes: compact JSON of v, channel, author, person, seq, ts, kind, body, enc (null
// when absent) in that order, body objects sorted by key at every depth; `sig` is never part of
// them. They are rebuilt from the values on every check; the text an event travelled in is
// never signed as such. Event id: hex of the first 16 bytes of BLAKE3(canonical bytes || the
// `sig` text as held).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/signing_key.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/model/directory.h"
#include "core/model/event.h"

namespace model {

// Never fails.
std::string event_signing_bytes(const Event& ev);
// The same, appended to `out`.
void append_event_signing_bytes(std::string& out, const Event& ev);

}  // namespace model

namespace event {

inline constexpr std::string_view kErrUnknownAuthor = "autor desconocido";
inline constexpr std::string_view kErrNotThatPerson = "el aparato no es de esa persona";
inline constexpr std::string_view kErrKeyLength = "llave de 32 bytes";

// A new own event (v = 1, author = the key's public key in lower-case hex), signed.
model::Event sign_new(const crypto::SigningKey& key, std::string channel, std::string person,
                      std::uint64_t seq, std::int64_t ts, model::EventKind kind, json::Value body,
                      std::optional<model::Enc> enc);

// 32 lower-case hex digits; reads `sig` as held, so call it after signing.
std::string compute_id(const model::Event& ev);

// In this order: the first device whose key equals `author` exactly ("autor desconocido"), its
// person ("el aparato no es de esa persona"), `author` as hex ("hex" with the decoder's error,
// "llave de 32 bytes"), `sig` as hex (the decoder's error), then the signature check. A revoked
// device is not refused here.
base::Result<void> verify_author(const model::Event& ev, const model::Directory& dir);

}  // namespace event
