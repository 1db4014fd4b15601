#include "base/encoding.h"

#include <sodium.h>

#include "base/sodium_once.h"

namespace base {
namespace {

int sodium_variant(Base64 variant) {
  switch (variant) {
    case Base64::standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64::standard_nopad:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::url_nopad:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

// libsodium's converters run in constant time, which matters because keys pass through here.

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  std::string out(bytes.size() * 2 + 1, '\0');  // room for the terminating NUL
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  ensure_sodium();
  if (text.size() % 2 != 0) return fail(Error(std::string(kHexOddLength)));
  if (text.empty()) return Bytes{};  // libsodium wants a non-null output buffer
  Bytes out(text.size() / 2);
  std::size_t len = 0;
  // With no `ignore` set and no end pointer, libsodium fails unless every character is a digit.
  const int rc =
      sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr);
  if (rc != 0 || len != out.size()) return fail(Error(std::string(kHexBadDigit)));
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
  ensure_sodium();
  const int v = sodium_variant(variant);
  // ENCODED_LEN is exact for every variant and counts the terminating NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.pop_back();
  return out;
}

Result<Bytes> base64_decode(std::string_view text, Base64 variant) {
  ensure_sodium();
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium refuses a lone last character, non-zero unused bits and missing padding, but it
  // stops quietly at the first character outside the alphabet (an "=" in the no-padding forms
  // too), so the end pointer must show the whole text was read.
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                   &len, &end, sodium_variant(variant));
  if (rc != 0 || end != text.data() + text.size()) {
    return fail(Error(std::string(kBase64Invalid)));
  }
  out.resize(len);
  return out;
}

std::string_view strip_trailing_eq(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace base
