/*
 * Builds the canonical bytes that an event's signature covers, and uses them to sign new own
 * events, derive event ids and check a received event's author. sign_new, compute_id and
 * verify_author each rebuild the bytes from the field values through append_event_signing_bytes. A
 * change to its member order or key spelling therefore changes every signature and every id
 * together. sign_new must fill author before it builds the bytes, and compute_id needs sig already
 * filled.
 */
#include "core/model/event_sign.h"

#include "base/crypto/blake3.h"
#include "base/crypto/signature.h"
#include "base/encoding.h"
#include "base/json/writer.h"
#include "core/model/enums.h"

namespace model {

void append_event_signing_bytes(std::string& out, const Event& ev) {
  json::Writer w(out);
  w.begin_object();
  w.key("v");
  w.u64(ev.v);
  w.key("channel");
  w.string(ev.channel);
  w.key("author");
  w.string(ev.author);
  w.key("person");
  w.string(ev.person);
  w.key("seq");
  w.u64(ev.seq);
  w.key("ts");
  w.i64(ev.ts);
  w.key("kind");
  w.string(name(ev.kind));
  // The body's own writer emits its object keys sorted at every depth, so a reordered tree yields
  // the same bytes.
  w.key("body");
  ev.body.write(w);
  // The enc key is always present here and written as null when absent; a null enc and a missing
  // enc are read the same way, so both sign alike.
  w.key("enc");
  if (ev.enc) {
    w.begin_object();
    w.key("epoch");
    w.u64(ev.enc->epoch);
    w.key("ct");
    w.string(ev.enc->ct);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

std::string event_signing_bytes(const Event& ev) {
  std::string out;
  append_event_signing_bytes(out, ev);
  return out;
}

}  // namespace model

namespace event {

model::Event sign_new(const crypto::SigningKey& key, std::string channel, std::string person,
                      std::uint64_t seq, std::int64_t ts, model::EventKind kind, json::Value body,
                      std::optional<model::Enc> enc) {
  model::Event ev;
  ev.v = 1;
  ev.channel = std::move(channel);
  ev.author = base::hex_encode(key.public_key());
  ev.person = std::move(person);
  ev.seq = seq;
  ev.ts = ts;
  ev.kind = kind;
  ev.body = std::move(body);
  ev.enc = std::move(enc);
  // author is set above because the bytes include it; sig is not part of them, so it can be filled
  // after.
  const std::string bytes = model::event_signing_bytes(ev);
  ev.sig = base::hex_encode(key.sign(base::as_bytes(bytes)));
  return ev;
}

std::string compute_id(const model::Event& ev) {
  crypto::Blake3 h;
  std::string bytes;
  model::append_event_signing_bytes(bytes, ev);
  h.update(bytes);
  // The sig text is hashed as held, so a re-cased sig still verifies but yields a different id.
  h.update(ev.sig);
  const auto digest = h.finalize();
  // Only the first 16 digest bytes are kept, which gives 32 hex digits.
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

base::Result<void> verify_author(const model::Event& ev, const model::Directory& dir) {
  const model::Device* device = nullptr;
  for (const auto& d : dir.devices) {
    // Exact string compare: an upper-case author matches no lower-case key in the directory.
    if (d.key == ev.author) {
      device = &d;
      break;
    }
  }
  if (device == nullptr) return base::fail(base::Error(std::string(kErrUnknownAuthor)));
  if (device->person != ev.person) return base::fail(base::Error(std::string(kErrNotThatPerson)));
  auto key = base::hex_decode(ev.author);
  if (!key) return base::fail(base::Error::wrap("hex", key.error()));
  // Needed before the fixed-extent span below, which assumes exactly 32 decoded bytes.
  if (key->size() != 32) return base::fail(base::Error(std::string(kErrKeyLength)));
  const std::string bytes = model::event_signing_bytes(ev);
  auto sig = base::hex_decode(ev.sig);
  // The sig decoder's error is returned unwrapped, unlike the author's, which is wrapped as "hex".
  if (!sig) return base::fail(sig.error());
  return crypto::verify_signature(std::span<const std::uint8_t, 32>(key->data(), 32),
                                  base::as_bytes(bytes), *sig);
}

}  // namespace event
