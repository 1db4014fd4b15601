// Binary values inside JSON: hexadecimal and the three Base64 forms the system uses.
//
// Hex is written lower-case and read in either case. Base64 decoders are strict: a character
// outside the alphabet, a lone last character, non-zero unused bits, or an unexpected "=" fail.
// Callers that accept trailing "=" strip it first (strip_trailing_eq). Decoder error texts are
// short and free; callers wrap them under their own context ("hex", "base64").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Bytes = std::vector<std::uint8_t>;

enum class Base64 {
  standard,         // "+/" with "=" padding (admission tokens)
  standard_nopad,   // "+/" without padding (keys, contents, pictures)
  url_nopad,        // "-_" without padding (invite payloads)
};

std::string hex_encode(std::span<const std::uint8_t> bytes);
Result<Bytes> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant);
Result<Bytes> base64_decode(std::string_view text, Base64 variant);

// The decoders' error texts.
inline constexpr std::string_view kHexOddLength = "longitud impar";
inline constexpr std::string_view kHexBadDigit = "carácter no hexadecimal";
inline constexpr std::string_view kBase64Invalid = "texto no válido";

// Appends the UTF-8 form of `code_point`, which the caller has checked is a Unicode scalar
// value (at most 0x10FFFF, no surrogate).
void append_utf8(std::string& out, std::uint32_t code_point);

// `text` without its trailing "=" characters.
std::string_view strip_trailing_eq(std::string_view text);

// Views of text as bytes and back, without copying.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace base
