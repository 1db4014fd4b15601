// DNS messages as mDNS carries them (RFC 1035 wire form, RFC 6762 bits): reading the records of
// a response and writing a query.
//
// The reader takes packets from anyone on the local network. A name may take at most 128 labels
// and compression jumps together and 255 bytes; a compression pointer must point strictly
// before the pointer itself; every count and length is checked against the packet. The first
// malformed record ends the reading: the records read before it are kept, the rest of the
// packet is dropped.
//
// Names are dotted texts ending in ".", with "." and "\" inside a label written as "\." and
// "\\". They keep the case they had on the wire; compare them with names_equal().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxNameSteps = 128;  // labels and compression jumps together

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;  // the cache-flush bit masked off
  std::uint32_t ttl = 0;
  // Of PTR: the name pointed to; of SRV: the target host.
  std::string target;
  std::uint16_t port = 0;  // SRV
  // A: the first 4 bytes; AAAA: all 16.
  std::array<std::uint8_t, 16> addr{};
  std::vector<std::string> txt;  // TXT: each character-string, bytes as they came
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  bool is_response() const { return (flags & 0x8000) != 0; }
  // The answer and additional sections (authority records are skipped), in wire order.
  std::vector<Record> records;
  // Set when reading stopped at a malformed part; `records` holds what came before it.
  std::optional<base::Error> fault;
};

// Reads a whole message. Fails only when not even the 12-byte header is there.
base::Result<Message> read_message(std::span<const std::uint8_t> packet);

struct Question {
  std::string name;
  std::uint16_t type = 0;
};

// A query: id 0, flags 0, the questions with class IN and the unicast-response bit clear.
// Fails when a name does not fit the wire form (a label over 63 bytes, an empty label, a name
// over 255 bytes).
base::Result<std::vector<std::uint8_t>> write_query(const std::vector<Question>& questions);

// ASCII case-insensitive equality of names.
bool names_equal(std::string_view a, std::string_view b);
// Whether `name` is a name directly under `parent` or deeper ("x." + parent), case-insensitive.
bool name_ends_with(std::string_view name, std::string_view parent);

}  // namespace dns
