// Pairing as SPAKE2 side B: an invitation's code, never sent, keys the exchange; the MACs are
// bound to this connection by the TLS exporter.
#include <sodium.h>

#include <algorithm>

#include "base/crypto/pairing.h"
#include "tools/test-anchor/anchor.h"

namespace test_anchor {

namespace {

constexpr std::string_view kLabelJoiner = "zelmar pair confirm joiner";
constexpr std::string_view kLabelHost = "zelmar pair confirm host";
constexpr std::string_view kExporterLabel = "vokra pair";

OJ pair_fail(std::string_view reason) {
  OJ m = OJ::object();
  m["op"] = "pair_fail";
  m["reason"] = reason;
  return m;
}

// HMAC-SHA256 under the SPAKE2 key over the label followed by x; the state, which holds key
// material, is wiped before returning.
std::array<std::uint8_t, 32> hmac(const crypto::Secret& k, std::string_view label,
                                  std::span<const std::uint8_t> x) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, k.data(), k.size());
  crypto_auth_hmacsha256_update(&st, as_bytes(label).data(), label.size());
  crypto_auth_hmacsha256_update(&st, x.data(), x.size());
  std::array<std::uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// "  Ana\n" gives "Ana"; an all-blank name becomes empty.
std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

}  // namespace

void Anchor::on_pair_start(const ConnPtr& c, const J& msg) {
  // Any earlier pairing state is dropped first, so a failed start leaves nothing for pair_finish
  // to use.
  c->pairing.reset();
  Invite* inv = nullptr;
  Space* s = space_of_slot(get_string(msg, "slot").value_or(""), &inv);
  if (!s) return send(c, pair_fail("bad_code"));
  auto spake = unb64(get_string(msg, "spake").value_or(""));
  // Side A's message must have the SPAKE message length and begin with 'A'.
  if (!spake || spake->size() != crypto::kSpakeMessageLen || (*spake)[0] != 'A')
    return send(c, pair_fail("spake"));
  auto side_b = crypto::pair_spake_start(inv->code, false);
  if (!side_b) return send(c, pair_fail("bad_code"));
  auto k = side_b->finish(*spake);
  if (!k) return send(c, pair_fail("spake"));
  // The key, the space id and the slot stay on the connection until pair_finish.
  c->pairing = Pairing{s->id(), inv->slot, std::move(*k)};
  OJ m = OJ::object();
  m["op"] = "pair_spake";
  m["spake"] = b64(side_b->message());
  send(c, std::move(m));
}

void Anchor::on_pair_finish(const ConnPtr& c, const J& msg) {
  if (!c->pairing) return send(c, pair_fail("bad_code"));
  Pairing pairing = std::move(*c->pairing);  // K goes with it, whatever the outcome
  c->pairing.reset();
  Invite* inv = nullptr;
  // The invitation is looked up again: it may have expired or been cancelled since pair_start, and
  // it must still belong to the same space.
  Space* s = space_of_slot(pairing.slot, &inv);
  if (!s || s->id() != pairing.space_id) return send(c, pair_fail("bad_code"));

  auto joiner_key = unhex(c->key);
  if (!joiner_key || joiner_key->size() != 32) return send(c, pair_fail("bad_code"));
  // The exporter context is the joiner's 32-byte key followed by the certificate's public key,
  // which binds both MACs to this connection and to both identities.
  Bytes context = *joiner_key;
  const auto& cert = cert_key().public_key();
  context.insert(context.end(), cert.begin(), cert.end());
  auto x = c->link->export_keying_material(kExporterLabel, context);
  if (!x) return send(c, pair_fail("exportador TLS"));

  auto mac = unb64(get_string(msg, "mac").value_or(""));
  auto expected = hmac(pairing.k, kLabelJoiner, *x);
  const bool match = mac && mac->size() == expected.size() &&
                     sodium_memcmp(mac->data(), expected.data(), expected.size()) == 0;
  sodium_memzero(expected.data(), expected.size());
  if (!match) {
    sodium_memzero(x->data(), x->size());
    // Each wrong MAC counts against the invitation, and at kMaxPairFailures the invitation is
    // deleted so its code cannot be tried again. Every attempt also needs a new pair_start, since
    // the pairing was cleared above.
    if (++inv->attempts >= kMaxPairFailures)
      std::erase_if(s->invites, [&](const Invite& i) { return i.slot == pairing.slot; });
    return send(c, pair_fail("bad_code"));
  }
  // The host's MAC uses its own label; the pair-bad-mac fault reuses the joiner's label so the
  // device receives a wrong one.
  auto host_mac = hmac(pairing.k, faults_.on("pair-bad-mac") ? kLabelJoiner : kLabelHost, *x);
  sodium_memzero(x->data(), x->size());

  const std::string boxkey = get_string(msg, "boxkey").value_or("");
  if (!is_key_hex(boxkey)) return send(c, pair_fail("boxkey"));
  std::string person_id;
  // An invitation for a person still in the space adds this device to that person; otherwise a new
  // person is made from the trimmed name and the invitation's role.
  if (inv->person && s->person(*inv->person)) {
    person_id = *inv->person;
  } else {
    person_id = s->add_person(trim(get_string(msg, "person_name").value_or("")), inv->role).id;
  }
  // A device that pairs again has its record replaced, which also clears revoked.
  Device* d = s->device(c->key);
  if (!d) {
    s->devices.emplace_back();
    d = &s->devices.back();
  }
  *d = Device{c->key, boxkey, person_id, get_string(msg, "device_name").value_or(""),
              get_string(msg, "os").value_or(""), now_ms(), false};
  // The invitation is used up, and the version bump marks the directory as changed.
  std::erase_if(s->invites, [&](const Invite& i) { return i.slot == pairing.slot; });
  ++s->version;
  (void)save(*s);

  KeyPair other = KeyPair::generate();
  OJ m = OJ::object();
  m["op"] = "pair_ok";
  m["space"] = s->info(anchor_key_->public_hex());
  // With pair-bad-directory the directory is signed by a throwaway key instead.
  m["directory"] = s->signed_directory(writing(), faults_.on("pair-bad-directory") ? &other : nullptr);
  m["person"] = person_id;
  m["mac"] = b64(host_mac);
  sodium_memzero(host_mac.data(), host_mac.size());
  send(c, std::move(m));
  // The other devices get the new directory; this connection already received it in pair_ok.
  broadcast(*s, directory_msg(*s), c.get());
}

}  // namespace test_anchor
