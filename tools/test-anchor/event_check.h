// Signed events as the anchor checks and relays them: reading a pushed event, its canonical
// bytes (what the author signed), its id, and the form it is sent out in.
//
// Canonical bytes: {"v","channel","author","person","seq","ts","kind","body","enc"} compact, no
// "sig", "enc" null when absent, the body's objects with their keys sorted at every depth.
// Id: the first 16 bytes of BLAKE3(canonical || the "sig" text as received), lower-case hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/test-anchor/json_text.h"

namespace test_anchor {

inline constexpr std::string_view kErrBadEvent = "evento no válido";

struct Enc {
  std::uint32_t epoch = 0;
  std::string ct;
};

struct Event {
  std::uint32_t v = 1;
  std::string channel;
  std::string author;
  std::string person;
  std::uint64_t seq = 0;
  std::int64_t ts = 0;
  std::string kind;
  J body;  // null when absent
  std::optional<Enc> enc;
  std::string sig;
};

// Every member typed as the event form has it and the kind one of the eight.
std::optional<Event> read_event(const J& value);
// A body holding a non-integer number is refused: its spelling would make the canonical bytes
// depend on the writer.
bool body_integers_only(const Event& e);

std::string canonical_bytes(const Event& e);
std::string event_id(const Event& e);  // from canonical_bytes and the sig text
// Ed25519 over the canonical bytes with the author's key; false for a malformed key or sig.
bool signature_valid(const Event& e);

// The event as sent out: v, channel, author, person, seq, ts, kind, body, enc when present, sig.
OJ write_event(const Event& e);

}  // namespace test_anchor
