// The test anchor's own JSON writing and binary encodings. It deliberately shares no code with
// the product's JSON module or record writers, so a device that writes a wrong member order or
// signs other bytes fails against it instead of agreeing with itself.
//
// Sent objects are ordered_json built member by member; dump() writes them compact, non-ASCII
// raw, other control characters as lower-case \u00xx. Received text is read as nlohmann::json,
// whose objects keep their keys sorted (the order event bodies are signed in).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_anchor {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

std::string dump(const OJ& value);
std::string dump(const J& value);

// The "odd-json" writing: every object gets "x":[1,{"y":null}] and then its own members in
// reverse order (so "op" comes last), at every depth except inside the body of an event (the value of "body" in an object under "ev").
OJ oddify(const OJ& value);

// Parses received text; nullopt for anything that is not one JSON value.
std::optional<J> parse(std::string_view text);
std::optional<OJ> parse_ordered(std::string_view text);

std::string hex(std::span<const std::uint8_t> bytes);  // lower case
// Exactly 2n hexadecimal digits of either case.
std::optional<Bytes> unhex(std::string_view text);
bool is_key_hex(std::string_view text);  // 64 lower-case hexadecimal digits

std::string b64(std::span<const std::uint8_t> bytes);  // standard alphabet, no "="
// Trailing "=" stripped, then strict standard Base64 without padding.
std::optional<Bytes> unb64(std::string_view text);
std::string b64url(std::string_view bytes);  // URL-safe, no "="

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::int64_t now_ms();
std::string random_hex(std::size_t bytes);
std::string random_digits(std::size_t count);

// Reading typed members of a received object; nullopt when absent or of another type.
std::optional<std::string> get_string(const J& obj, const char* key);
std::optional<std::uint64_t> get_u64(const J& obj, const char* key);
std::optional<std::int64_t> get_i64(const J& obj, const char* key);

}  // namespace test_anchor
