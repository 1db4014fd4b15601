/*
 * Decodes UTF-8 into scalar values with ICU, putting U+FFFD in place of each ill-formed sequence.
 * Trimming, lower-casing, prefix cutting and counting are all built on that walk.
 */
#include "core/model/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace text {

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative value for an ill-formed sequence.
    out += c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
  }
  return out;
}

std::string encode_utf8(std::u32string_view cps) {
  // Four bytes per scalar is the most UTF-8 needs, so the appends never outgrow the buffer. The
  // resize then drops the unused tail.
  std::string out(cps.size() * U8_MAX_LENGTH, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t len = 0;
  for (char32_t cp : cps) U8_APPEND_UNSAFE(p, len, static_cast<UChar32>(cp));
  out.resize(len);
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

namespace {
// Walks scalar values; returns the byte offset after each.
template <typename F>
void each_scalar(std::string_view s, F f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A false return from f stops the walk.
    if (!f(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c), static_cast<std::size_t>(start),
           static_cast<std::size_t>(i)))
      return;
  }
}
}  // namespace

std::string_view trim(std::string_view s) {
  // begin starts at s.size() to mark it unset, since no scalar starts there. For example, "  ab "
  // sets begin to 2 and end to 4, giving "ab". All-white text leaves begin >= end and yields an
  // empty view.
  std::size_t begin = s.size(), end = 0;
  each_scalar(s, [&](char32_t c, std::size_t from, std::size_t to) {
    if (!is_white_space(c)) {
      if (begin == s.size()) begin = from;
      end = to;
    }
    return true;
  });
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string lower(std::string_view s) {
  std::u16string in;
  in.reserve(s.size());
  for (char32_t c : decode_utf8(s)) {
    if (c < 0x10000) {
      in += static_cast<char16_t>(c);
    } else {
      in += static_cast<char16_t>(0xD7C0 + (c >> 10));
      in += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
  }
  // Full lower-casing can grow the text, so the buffer allows three units per input unit plus
  // four. On any failure the input comes back unchanged.
  std::vector<UChar> out(in.size() * 3 + 4);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = u_strToLower(out.data(), static_cast<int32_t>(out.size()),
                             reinterpret_cast<const UChar*>(in.data()),
                             static_cast<int32_t>(in.size()), "", &err);
  if (U_FAILURE(err)) return std::string(s);
  std::u32string cps;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(out.data(), i, len, c);
    cps += static_cast<char32_t>(c);
  }
  return encode_utf8(cps);
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t count = 0, cut = 0;
  each_scalar(s, [&](char32_t, std::size_t, std::size_t to) {
    // Stops before scalar n+1, so cut marks the end of scalar n; n of 0 gives an empty view.
    if (count == n) return false;
    ++count;
    cut = to;
    return true;
  });
  return s.substr(0, cut);
}

std::size_t count_scalars(std::string_view s) {
  std::size_t count = 0;
  each_scalar(s, [&](char32_t, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

}  // namespace text
