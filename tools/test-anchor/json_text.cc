/*
 * Holds the anchor's JSON and encoding helpers. These are compact dumping, the odd-json rewrite
 * and parsing behind a nesting guard, plus hex and Base64 through libsodium. It also has
 * wall-clock milliseconds, random hex and digits, and typed member getters for received objects.
 * The parse functions never throw: bad text gives nullopt.
 */
#include "tools/test-anchor/json_text.h"

#include <sodium.h>

#include <chrono>
#include <limits>

namespace test_anchor {

// Compact, non-ASCII written raw, and invalid UTF-8 replaced rather than throwing, the same for
// both JSON types.
std::string dump(const OJ& value) {
  return value.dump(-1, ' ', false, OJ::error_handler_t::replace);
}
std::string dump(const J& value) { return value.dump(-1, ' ', false, J::error_handler_t::replace); }

namespace {

// Arrays recurse with is_event false, and scalars are returned unchanged. is_event is true only
// for the value of an "ev" member, whose "body" is then copied untouched. A "delivered" value is
// copied untouched at any depth.
OJ oddify_in(const OJ& value, bool is_event) {
  if (value.is_array()) {
    OJ out = OJ::array();
    for (const auto& e : value) out.push_back(oddify_in(e, false));
    return out;
  }
  if (!value.is_object()) return value;
  // "x" first, so that after the reversed members the tag "op" stands last.
  OJ out = OJ::object();
  out["x"] = OJ::array({1, OJ::object({{"y", nullptr}})});
  std::vector<std::pair<std::string, const OJ*>> members;
  // Members are gathered first and then inserted in reverse: {"op":"a","ev":{}} becomes "x", "ev",
  // then "op".
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &*it);
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    // A receipt's `delivered` is a map: its keys are person ids, so an extra member would be a
    // false receipt rather than an unknown field.
    if ((is_event && it->first == "body") || it->first == "delivered") {
      out[it->first] = *it->second;
    } else {
      out[it->first] = oddify_in(*it->second, it->first == "ev");
    }
  }
  return out;
}

}  // namespace

OJ oddify(const OJ& value) { return oddify_in(value, false); }

namespace {

// Received text nests at most 128 levels: the writers and the odd-json rewriting recurse, and a
// frame of 8 MiB of "[" must not take the anchor's stack.
bool nesting_ok(std::string_view text) {
  // Counts brackets outside strings, skipping the character after a backslash. The 129th nested
  // opening bracket fails. Any other malformation is left for the parser to reject.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 128) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<J> parse(std::string_view text) {
  if (!nesting_ok(text)) return std::nullopt;
  // With exceptions off, bad text yields a discarded value instead of throwing.
  J v = J::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<OJ> parse_ordered(std::string_view text) {
  if (!nesting_ok(text)) return std::nullopt;
  OJ v = OJ::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  // sodium_bin2hex writes a terminating NUL, so one extra byte is allocated and then popped.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::optional<Bytes> unhex(std::string_view text) {
  // Odd lengths fail early. No characters are ignored, and the whole text must be consumed and
  // fill the output, so "0g" fails.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end) != 0 ||
      len != out.size() || end != text.data() + text.size())
    return std::nullopt;
  return out;
}

bool is_key_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string b64(std::span<const std::uint8_t> bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // The encoded length includes room for a NUL, so the result is cut back to the written
  // characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<Bytes> unb64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  Bytes out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string b64url(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string random_hex(std::size_t bytes) {
  Bytes b(bytes);
  // `bytes` random bytes give twice as many hex characters.
  randombytes_buf(b.data(), b.size());
  return hex(b);
}

std::string random_digits(std::size_t count) {
  std::string out;
  // randombytes_uniform(10) gives each digit with equal chance.
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + randombytes_uniform(10));
  return out;
}

std::optional<std::string> get_string(const J& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Negative integers and floats give nullopt, and so do strings holding digits.
std::optional<std::uint64_t> get_u64(const J& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

// An unsigned value above the int64 maximum gives nullopt rather than wrapping to a negative.
std::optional<std::int64_t> get_i64(const J& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace test_anchor
