/*
 * Implements the cursor-based JSON reader. Token readers move pos_ over the borrowed input bytes,
 * and each failure becomes a base::Error whose line and column are computed on demand from a byte
 * offset. A string is returned as a view into the input while it has no escapes; once an escape
 * forces copying, it is gathered in the shared scratch_ buffer, so a view lasts only until the
 * next string is read. Nesting is a countdown in remaining_depth_ that enter() lowers and leave()
 * restores. skip() walks nested values iteratively, with skip_stack_ holding the open brackets.
 * The array and object functions here are the slow paths behind the inline compact-layout fast
 * paths.
 */
#include "base/json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/encoding.h"
#include "base/json/errors.h"
#include "base/json/scan.h"
#include "base/json/texts.h"

namespace json {
namespace {

using base::fail;
using base::Result;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end the fast scan of a string: the quote, the backslash and control bytes.
constexpr std::array<bool, 256> make_string_stops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
// Built at compile time. A true entry stops the bulk byte loops in parse_string and scan_string so
// that the byte can be handled on its own.
constexpr std::array<bool, 256> kStringStop = make_string_stops();

// Returns -1 for any byte that is not a hex digit, so decode_hex_escape can fold all four checks
// into one flag.
int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a decimal that does not fit a double: whether it is too large (rather than too small).
// The decimal exponent of its first significant digit decides; the token is well-formed.
bool decimal_overflows(std::string_view token) {
  std::size_t i = token[0] == '-' ? 1 : 0;
  // first_digit_exp becomes the power of ten of the first nonzero digit. For "123.4e5" the integer
  // part gives 2 and the exponent adds 5, for a total of 7 > 0, which is overflow. For
  // "0.0001e-400" the fraction gives -4, for a total of -404, which is underflow.
  long long first_digit_exp = 0;
  long long int_digits = 0;
  bool found = false;
  for (; i < token.size() && is_digit(token[i]); ++i, ++int_digits) {
    if (!found && token[i] != '0') {
      found = true;
      first_digit_exp = -int_digits;  // fixed up below once the count is known
    }
  }
  // A first nonzero digit at index j of the integer part was given -j; adding int_digits - 1
  // yields its place value. For "00500", j=2 and int_digits=5, so -2 + 4 = 2, the exponent of the
  // 5.
  if (found) first_digit_exp += int_digits - 1;
  if (i < token.size() && token[i] == '.') {
    ++i;
    for (long long k = 1; i < token.size() && is_digit(token[i]); ++i, ++k) {
      if (!found && token[i] != '0') {
        found = true;
        first_digit_exp = -k;
      }
    }
  }
  long long exp = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool neg = false;
    if (token[i] == '+' || token[i] == '-') neg = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Accumulation stops once the exponent reaches a billion, which keeps the long long from
      // overflowing on long digit runs.
      if (exp < 1'000'000'000) exp = exp * 10 + (token[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // With no nonzero digit the value is zero, which is never reported as too large.
  return found && first_digit_exp + exp > 0;
}

}  // namespace

// ---------------------------------------------------------------- errors

base::TextPosition Reader::position_at(std::size_t offset) const {
  base::TextPosition pos{1, 0};
  std::size_t line_start = 0;
  const std::uint8_t* p = p_;
  const std::uint8_t* end = p_ + offset;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++pos.line;
    p = static_cast<const std::uint8_t*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - p_);
  }
  pos.column = offset - line_start;
  return pos;
}

base::Error Reader::error_here(std::string_view message) const {
  return reading_error(std::string(message)).with_position(position_at(pos_));
}

base::Error Reader::error_past_peek(std::string_view message) const {
  // The offset just after the peeked byte, clamped to the input size, so an error at the end of
  // the input points at the end.
  std::size_t at = pos_ < size_ ? pos_ + 1 : size_;
  return reading_error(std::string(message)).with_position(position_at(at));
}

void Reader::fix_position(base::Error& e) const {
  if (!e.position()) e.set_position(position_at(pos_));
}

Result<void> Reader::enter() {
  // remaining_depth_ starts at kMaxDepth + 1, so the 128th nested enter() brings it to zero and
  // fails. The increment undoes the failed step, so the count is unchanged by a refused entry.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail(error_past_peek(text::kRecursionLimit));
  }
  return {};
}

// ---------------------------------------------------------------- literals and numbers

Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == size_) return fail(error_here(text::kEofValue));
    // Each byte is eaten before it is compared, so a mismatch is reported just past the wrong
    // byte.
    if (p_[pos_++] != static_cast<std::uint8_t>(expected)) {
      return fail(error_here(text::kExpectedIdent));
    }
  }
  return {};
}

Result<void> Reader::scan_number(bool& integral) {
  integral = true;
  if (p_[pos_] == '-') ++pos_;
  if (pos_ == size_) return fail(error_here(text::kEofValue));
  std::uint8_t c = p_[pos_++];
  // A leading zero may be followed by a fraction or an exponent, but not by another digit. A lone
  // '-' or a '-' before a non-digit fails in the else branch.
  if (c == '0') {
    if (pos_ < size_ && is_digit(p_[pos_])) return fail(error_past_peek(text::kInvalidNumber));
  } else if (is_digit(c)) {
    while (pos_ < size_ && is_digit(p_[pos_])) ++pos_;
  } else {
    return fail(error_here(text::kInvalidNumber));
  }
  if (pos_ < size_ && p_[pos_] == '.') {
    integral = false;
    ++pos_;
    // A '.' needs at least one digit after it: "1." at the end of the input is an end-of-value
    // error, and "1.x" is an invalid number.
    if (pos_ == size_) return fail(error_past_peek(text::kEofValue));
    if (!is_digit(p_[pos_])) return fail(error_past_peek(text::kInvalidNumber));
    while (pos_ < size_ && is_digit(p_[pos_])) ++pos_;
  }
  if (pos_ < size_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < size_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ == size_) return fail(error_here(text::kEofValue));
    // The first exponent digit is eaten before it is tested, so the error points past it.
    if (!is_digit(p_[pos_++])) return fail(error_here(text::kInvalidNumber));
    while (pos_ < size_ && is_digit(p_[pos_])) ++pos_;
  }
  return {};
}

Result<Number> Reader::parse_number() {
  // Most numbers of the core are plain positive integers (versions, order numbers, times):
  // their digits are summed on the way; up to 19 always fit. Any other form, and a longer
  // one, takes the whole grammar below.
  if (pos_ < size_ && p_[pos_] >= '1' && p_[pos_] <= '9') {
    std::size_t i = pos_;
    std::uint64_t u = 0;
    // Nineteen decimal digits stay below 2^64 - 1 (about 1.8e19), so the sum cannot overflow. A
    // longer run leaves the digit check below to send the number to the full path.
    const std::size_t last = std::min(size_, pos_ + 19);
    while (i < last && is_digit(p_[i])) u = u * 10 + (p_[i++] - '0');
    // The fast result stands only when the digits end the number. A following digit, '.' or
    // exponent hands the number to the full grammar, and pos_ has not moved.
    if (i == size_ || (!is_digit(p_[i]) && p_[i] != '.' && p_[i] != 'e' && p_[i] != 'E')) {
      pos_ = i;
      return Number::from_u64(u);
    }
  }
  const std::size_t start = pos_;
  bool integral = false;
  if (auto r = scan_number(integral); !r) return fail(std::move(r).error());
  const char* first = reinterpret_cast<const char*>(p_ + start);
  const char* last = reinterpret_cast<const char*>(p_ + pos_);
  if (integral) {
    if (*first != '-') {
      std::uint64_t u = 0;
      // from_chars fails above 2^64 - 1, so such an integer falls through to the double path.
      if (std::from_chars(first, last, u).ec == std::errc()) return Number::from_u64(u);
    } else if (last - first == 2 && first[1] == '0') {
      return Number::from_f64(-0.0);
    } else {
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc()) return Number::from_i64(i);
    }
    // Integers beyond 64 bits are read as doubles.
  }
  double d = 0;
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike: underflow reads as a signed zero.
    if (decimal_overflows(std::string_view(first, static_cast<std::size_t>(last - first)))) {
      return fail(error_here(text::kNumberOutOfRange));
    }
    // For example, "1e-400" gives 0.0 and "-1e-400" gives -0.0, while "1e400" fails as out of
    // range.
    d = *first == '-' ? -0.0 : 0.0;
  }
  return Number::from_f64(d);
}

// ---------------------------------------------------------------- strings

Result<std::uint16_t> Reader::decode_hex_escape() {
  // With fewer than four bytes left, the cursor moves to the end so that the error reports the end
  // of the input.
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return fail(error_here(text::kEofString));
  }
  int v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(p_[pos_ + i]);
    ok = ok && h >= 0;
    // All four bytes are consumed even when one is invalid. The & 0xF keeps a -1 from spilling
    // into the shifts, and the error comes after pos_ has moved past them.
    v = (v << 4) | (h & 0xF);
  }
  pos_ += 4;
  if (!ok) return fail(error_here(text::kInvalidEscape));
  return static_cast<std::uint16_t>(v);
}

Result<void> Reader::parse_unicode_escape() {
  auto n = decode_hex_escape();
  if (!n) return fail(std::move(n).error());
  // A trailing surrogate cannot stand first or alone.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return fail(error_here(text::kLoneSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    base::append_utf8(scratch_, *n);
    return {};
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  for (char expected : {'\\', 'u'}) {
    if (pos_ == size_) return fail(error_here(text::kEofString));
    if (p_[pos_++] != static_cast<std::uint8_t>(expected)) {
      return fail(error_here(text::kUnexpectedEndOfHexEscape));
    }
  }
  auto n2 = decode_hex_escape();
  if (!n2) return fail(std::move(n2).error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error_here(text::kLoneSurrogate));
  // Combines the pair. A leading 0xD83D and a trailing 0xDE00 give ((0x3D << 10) | 0x200) +
  // 0x10000 = 0x1F600.
  base::append_utf8(scratch_, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

Result<void> Reader::parse_escape() {
  if (pos_ == size_) return fail(error_here(text::kEofString));
  // The escape letter is eaten before the switch, so an invalid escape is reported just past it.
  switch (p_[pos_++]) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': return parse_unicode_escape();
    default: return fail(error_here(text::kInvalidEscape));
  }
}

Result<std::string_view> Reader::parse_string() {
  ++pos_;  // the opening quote
  // start marks the raw run not yet copied. Until the first escape the result is a view into the
  // input; after it, raw runs and decoded escapes accumulate in scratch_.
  std::size_t start = pos_;
  bool copied = false;
  std::uint8_t high = 0;  // or of all raw bytes: tells whether UTF-8 must be checked
  scratch_.clear();
  for (;;) {
    bool non_ascii = false;
    // The count from detail::plain_blocks is added to the cursor and its non_ascii flag is merged
    // into high. The byte loop then carries on up to the next stop byte.
    pos_ += detail::plain_blocks(p_ + pos_, size_ - pos_, non_ascii);
    if (non_ascii) high |= 0x80;
    while (pos_ < size_ && !kStringStop[p_[pos_]]) high |= p_[pos_++];
    if (pos_ == size_) return fail(error_here(text::kEofString));
    const std::uint8_t c = p_[pos_];
    if (c == '"') {
      std::string_view s;
      if (copied) {
        scratch_.append(reinterpret_cast<const char*>(p_ + start), pos_ - start);
        s = scratch_;
      } else {
        s = std::string_view(reinterpret_cast<const char*>(p_ + start), pos_ - start);
      }
      ++pos_;
      // Strings made only of ASCII bytes skip the UTF-8 check. When the check runs, it covers the
      // final text, decoded escapes included.
      if ((high & 0x80) && !is_valid_utf8(s)) return fail(error_here(text::kInvalidUnicode));
      return s;
    }
    if (c == '\\') {
      // The raw run before the backslash is copied first, so the decoded escape lands after it in
      // order.
      scratch_.append(reinterpret_cast<const char*>(p_ + start), pos_ - start);
      copied = true;
      ++pos_;
      if (auto r = parse_escape(); !r) return fail(std::move(r).error());
      start = pos_;
      continue;
    }
    // A raw byte below 0x20 is rejected, and it is eaten first so that the error points past it.
    ++pos_;
    return fail(error_here(text::kControlCharacter));
  }
}

Result<void> Reader::scan_escape() {
  if (pos_ == size_) return fail(error_here(text::kEofString));
  switch (p_[pos_++]) {
    // Only the escape letter is checked, and nothing is written to scratch_.
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u': {
      // A skipped string is not decoded, so surrogate pairing is not checked.
      auto r = decode_hex_escape();
      if (!r) return fail(std::move(r).error());
      return {};
    }
    default:
      return fail(error_here(text::kInvalidEscape));
  }
}

// Used by the unchecked skip. It finds the closing quote without decoding or checking UTF-8, but
// still rejects raw control bytes and malformed escapes.
Result<void> Reader::scan_string() {
  for (;;) {
    while (pos_ < size_ && !kStringStop[p_[pos_]]) ++pos_;
    if (pos_ == size_) return fail(error_here(text::kEofString));
    const std::uint8_t c = p_[pos_++];
    if (c == '"') return {};
    if (c == '\\') {
      if (auto r = scan_escape(); !r) return r;
      continue;
    }
    return fail(error_here(text::kControlCharacter));
  }
}

// ---------------------------------------------------------------- skipping

Result<void> Reader::skip_value() {
  // Skipped values are only scanned unless set_check_skipped asked for full checks.
  return skip(check_skipped_ ? SkipMode::check : SkipMode::scan);
}
Result<void> Reader::check_value() { return skip(SkipMode::check); }
Result<void> Reader::check_kept_value() { return skip(SkipMode::check_as_read); }

// Each round reads one value. An opened bracket becomes the frame; otherwise the innermost open
// frame is popped. For "[1,[2]]": '[' opens, 1 is read, ',' is eaten, '[' opens, 2 is read, ']'
// closes the inner frame and pops the outer one, and ']' closes that with the stack empty, so skip
// returns.
Result<void> Reader::skip(SkipMode mode) {
  // The checking modes reuse parse_string and parse_number and count depth through enter() and
  // leave(); scan mode does neither.
  const bool checked = mode != SkipMode::scan;
  // Iterative, with the open brackets on a heap stack, so that nesting depth costs no stack.
  skip_stack_.clear();
  for (;;) {
    int c = peek_nonws();
    if (c < 0) return fail(error_past_peek(text::kEofValue));
    std::uint8_t opened = 0;
    switch (c) {
      case 'n': eat(); if (auto r = parse_ident("ull"); !r) return r; break;
      case 't': eat(); if (auto r = parse_ident("rue"); !r) return r; break;
      case 'f': eat(); if (auto r = parse_ident("alse"); !r) return r; break;
      case '"':
        if (checked) {
          if (auto r = parse_string(); !r) return fail(std::move(r).error());
        } else {
          eat();
          if (auto r = scan_string(); !r) return r;
        }
        break;
      case '[': case '{':
        if (checked) {
          if (auto r = enter(); !r) return r;
        }
        eat();
        opened = static_cast<std::uint8_t>(c);
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail(error_past_peek(text::kExpectedValue));
        if (checked) {
          if (auto r = parse_number(); !r) return fail(std::move(r).error());
        } else {
          bool integral;
          if (auto r = scan_number(integral); !r) return r;
        }
      }
    }
    std::uint8_t frame;
    bool accept_comma;
    if (opened) {
      frame = opened;
      accept_comma = false;
    } else {
      // A scalar at the top level, outside any bracket, is the whole value.
      if (skip_stack_.empty()) return {};
      frame = skip_stack_.back();
      skip_stack_.pop_back();
      accept_comma = true;
    }
    // Close every bracket that ends here, then stand before the next element or member.
    for (;;) {
      int d = peek_nonws();
      if (d < 0) {
        return fail(error_past_peek(frame == '[' ? text::kEofList : text::kEofObject));
      }
      if (d == ',' && accept_comma) {
        eat();
        // Only check_as_read rejects a comma before a closing bracket with the trailing-comma
        // text. The other modes go on and then report "expected value" at the bracket.
        if (mode == SkipMode::check_as_read) {
          const int after = peek_nonws();
          if ((after == ']' && frame == '[') || (after == '}' && frame == '{')) {
            return fail(error_past_peek(text::kTrailingComma));
          }
        }
        break;
      }
      const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (accept_comma) {
          return fail(error_past_peek(frame == '[' ? text::kExpectedListCommaOrEnd
                                                   : text::kExpectedObjectCommaOrEnd));
        }
        // Just after an opening bracket, anything but the matching close starts the first element.
        break;
      }
      eat();
      // Balances the enter() made when this bracket was opened in a checking mode.
      if (checked) leave();
      if (skip_stack_.empty()) return {};
      frame = skip_stack_.back();
      skip_stack_.pop_back();
      accept_comma = true;
    }
    // A member's key and colon are consumed here, so the next round reads the member's value.
    if (frame == '{') {
      int d = peek_nonws();
      if (d < 0) return fail(error_past_peek(text::kEofValue));
      if (d != '"') return fail(error_past_peek(text::kKeyMustBeString));
      if (checked) {
        if (auto r = parse_string(); !r) return fail(std::move(r).error());
      } else {
        eat();
        if (auto r = scan_string(); !r) return r;
      }
      if (auto r = parse_colon(); !r) return r;
    }
    skip_stack_.push_back(frame);
  }
}

// ---------------------------------------------------------------- arrays and objects

Result<bool> Reader::next_element_full(bool& first) {
  int c = peek_nonws();
  if (c == ']') return false;
  if (c < 0) return fail(error_past_peek(text::kEofList));
  // An element after the first needs a comma before it. On the first element the cursor is left on
  // it, and a missing comma later reports "expected comma or end".
  if (c == ',' && !first) {
    eat();
    c = peek_nonws();
  } else if (first) {
    first = false;
  } else {
    return fail(error_past_peek(text::kExpectedListCommaOrEnd));
  }
  // A comma directly before ']' is a trailing comma.
  if (c == ']') return fail(error_past_peek(text::kTrailingComma));
  if (c < 0) return fail(error_past_peek(text::kEofValue));
  return true;
}

Result<void> Reader::end_array() {
  int c = peek_nonws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c < 0) return fail(error_past_peek(text::kEofList));
  if (c == ',') {
    eat();
    // A comma followed by ']' is reported as a trailing comma; any other byte before ']' is
    // reported as trailing characters.
    if (peek_nonws() == ']') return fail(error_past_peek(text::kTrailingComma));
  }
  return fail(error_past_peek(text::kTrailingCharacters));
}

Result<bool> Reader::next_key_full(bool& first, std::string_view& key) {
  int c = peek_nonws();
  if (c == '}') return false;
  if (c < 0) return fail(error_past_peek(text::kEofObject));
  if (c == ',' && !first) {
    eat();
    c = peek_nonws();
  } else if (first) {
    first = false;
  } else {
    return fail(error_past_peek(text::kExpectedObjectCommaOrEnd));
  }
  if (c == '"') {
    auto s = parse_string();
    if (!s) return fail(std::move(s).error());
    key = *s;
    return true;
  }
  // A first '}' was already returned as false, so a '}' reached here follows a comma.
  if (c == '}') return fail(error_past_peek(text::kTrailingComma));
  if (c < 0) return fail(error_past_peek(text::kEofValue));
  return fail(error_past_peek(text::kKeyMustBeString));
}

Result<void> Reader::parse_colon_full() {
  int c = peek_nonws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return fail(error_past_peek(text::kEofObject));
  return fail(error_past_peek(text::kExpectedColon));
}

Result<void> Reader::end_object() {
  int c = peek_nonws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c < 0) return fail(error_past_peek(text::kEofObject));
  // Only a comma is singled out; any other byte before '}' is reported as trailing characters.
  return fail(error_past_peek(c == ',' ? text::kTrailingComma : text::kTrailingCharacters));
}

Result<void> Reader::end() {
  // Only whitespace may remain, and peek_nonws steps over it.
  if (peek_nonws() >= 0) return fail(error_past_peek(text::kTrailingCharacters));
  return {};
}

base::Error Reader::invalid_type_here(std::string_view expected) {
  Found found;
  // A scalar is parsed so that the error can describe the value found, including a string's text;
  // a malformed scalar returns its own syntax error instead. Brackets are described without being
  // consumed.
  switch (peek()) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      found = Found::null();
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::move(r).error();
      found = Found::of_bool(true);
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::move(r).error();
      found = Found::of_bool(false);
      break;
    case '"': {
      auto s = parse_string();
      if (!s) return std::move(s).error();
      found = Found::of_string(*s);
      break;
    }
    case '[': found = Found::sequence(); break;
    case '{': found = Found::map(); break;
    default: {
      int c = peek();
      if (c != '-' && !is_digit(c)) return error_past_peek(text::kExpectedValue);
      auto n = parse_number();
      if (!n) return std::move(n).error();
      found = Found::of_number(*n);
    }
  }
  base::Error e = invalid_type(found, expected);
  // The type error gets the cursor's position, which is past a parsed scalar, unless it already
  // carried a position.
  fix_position(e);
  return e;
}

// ---------------------------------------------------------------- UTF-8

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Stray continuation bytes 0x80 to 0xBF, the lead bytes 0xC0 and 0xC1, and bytes from 0xF5
      // upward all fail here.
      return false;
    }
    // A sequence cut short by the end of the string fails.
    if (static_cast<std::size_t>(end - p) < len) return false;
    // The special cases live in the second byte's range. For example, 0xE0 0x80 0x80 fails because
    // 0x80 is below 0xA0.
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace json
