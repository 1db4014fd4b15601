/*
 * Turns a received JSON object into an Event and writes Events back out. read_event checks member
 * types and the kind. canonical_bytes fixes the member order by building an ordered object, then
 * splices in the body as sorted J text. event_id and signature_valid both start from
 * canonical_bytes, so any change to it changes both ids and signature checks. write_event gives
 * the form that is relayed.
 */
#include "tools/test-anchor/event_check.h"

#include <sodium.h>

#include <array>
#include <limits>

#include "base/crypto/blake3.h"

namespace test_anchor {

namespace {

// Only these kinds pass read_event; any other kind makes it return nullopt.
constexpr std::array<std::string_view, 8> kKinds = {
    "channel.create", "channel.update", "channel.members", "key.share",
    "msg",            "msg.edit",       "msg.delete",      "reaction"};

// Recurses through array elements and object values. Strings, booleans and null pass, and a float
// at any depth fails: {"a":[1,2.5]} is false.
bool integers_only(const J& v) {
  if (v.is_number_float()) return false;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v)
      if (!integers_only(e)) return false;
  }
  return true;
}

// Negative numbers, floats and anything above 4294967295 give nullopt.
std::optional<std::uint32_t> get_u32(const J& obj, const char* key) {
  auto v = get_u64(obj, key);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

OJ enc_json(const Enc& enc) {
  OJ o = OJ::object();
  o["epoch"] = enc.epoch;
  o["ct"] = enc.ct;
  return o;
}

}  // namespace

// All eight typed members are required and extra members are ignored. "v" must fit 32 bits but is
// not required to be 1. An absent body stays null. "enc" that is null or absent means none, but an
// enc missing epoch or ct rejects the event.
std::optional<Event> read_event(const J& value) {
  if (!value.is_object()) return std::nullopt;
  Event e;
  auto v = get_u32(value, "v");
  auto channel = get_string(value, "channel");
  auto author = get_string(value, "author");
  auto person = get_string(value, "person");
  auto seq = get_u64(value, "seq");
  auto ts = get_i64(value, "ts");
  auto kind = get_string(value, "kind");
  auto sig = get_string(value, "sig");
  if (!v || !channel || !author || !person || !seq || !ts || !kind || !sig) return std::nullopt;
  bool known = false;
  for (auto k : kKinds) known = known || k == *kind;
  if (!known) return std::nullopt;
  e.v = *v;
  e.channel = std::move(*channel);
  e.author = std::move(*author);
  e.person = std::move(*person);
  e.seq = *seq;
  e.ts = *ts;
  e.kind = std::move(*kind);
  e.sig = std::move(*sig);
  if (auto it = value.find("body"); it != value.end()) e.body = *it;
  if (auto it = value.find("enc"); it != value.end() && !it->is_null()) {
    auto epoch = get_u32(*it, "epoch");
    auto ct = get_string(*it, "ct");
    if (!epoch || !ct) return std::nullopt;
    e.enc = Enc{*epoch, std::move(*ct)};
  }
  return e;
}

bool body_integers_only(const Event& e) { return integers_only(e.body); }

// Relies on dump writing the object compact, ending in the exact tail below. Cutting that tail and
// splicing in the dumped body makes, for body {"t":"hi"} and no enc, the end
// ,"kind":"msg","body":{"t":"hi"},"enc":null}.
std::string canonical_bytes(const Event& e) {
  OJ c = OJ::object();
  c["v"] = e.v;
  c["channel"] = e.channel;
  c["author"] = e.author;
  c["person"] = e.person;
  c["seq"] = e.seq;
  c["ts"] = e.ts;
  c["kind"] = e.kind;
  c["body"] = nullptr;
  c["enc"] = nullptr;
  std::string out = dump(c);
  // The body goes in as nlohmann::json writes it: keys sorted at every depth.
  const std::string null_tail = "\"body\":null,\"enc\":null}";
  out.resize(out.size() - null_tail.size());
  out += "\"body\":" + dump(e.body) + ",\"enc\":";
  if (e.enc) {
    out += dump(enc_json(*e.enc));
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

// The sig is hashed as its hex text, not as decoded bytes. 16 digest bytes give 32 hex characters.
std::string event_id(const Event& e) {
  crypto::Blake3 h;
  h.update(canonical_bytes(e));
  h.update(e.sig);
  const auto d = h.finalize();
  return hex(std::span<const std::uint8_t>(d.data(), 16));
}

bool signature_valid(const Event& e) {
  auto key = unhex(e.author);
  auto sig = unhex(e.sig);
  // The author must decode to 32 bytes and the sig to 64. Otherwise the result is false, with no
  // verification attempted.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || !sig ||
      sig->size() != crypto_sign_BYTES)
    return false;
  const std::string msg = canonical_bytes(e);
  return crypto_sign_verify_detached(sig->data(), as_bytes(msg).data(), msg.size(),
                                     key->data()) == 0;
}

// Unlike the canonical bytes, an absent enc is left out here rather than written as null, and sig
// is added.
OJ write_event(const Event& e) {
  OJ o = OJ::object();
  o["v"] = e.v;
  o["channel"] = e.channel;
  o["author"] = e.author;
  o["person"] = e.person;
  o["seq"] = e.seq;
  o["ts"] = e.ts;
  o["kind"] = e.kind;
  o["body"] = OJ::parse(dump(e.body));  // sorted keys, kept in that order
  if (e.enc) o["enc"] = enc_json(*e.enc);
  o["sig"] = e.sig;
  return o;
}

}  // namespace test_anchor
