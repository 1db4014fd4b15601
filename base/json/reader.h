// json::Reader: one pass over a JSON text held in memory, with the exact error texts and
// positions of the system. Every record reader, tree parser and skipper in the core runs on it.
//
// The reader is a cursor. Tokens are read from where the cursor stands; errors carry the
// position in the text (line = 1 + line feeds before the point, column = bytes since the line's
// start). A syntax error points just after the offending byte ("past peek"), or at the end of
// the input. Strings that are read are checked to be valid UTF-8 whatever the input's origin;
// strings inside skipped values are only scanned for their end, escapes and control bytes.
//
// Nesting: arrays and objects that are read count toward a limit of 127 levels (the outermost is
// level 1); skipped values are not counted and may nest without limit.
// Thread-compatible: one reader per input and thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/number.h"
#include "base/result.h"

namespace json {

inline constexpr int kMaxDepth = 127;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input)
      : p_(input.data()), size_(input.size()) {}
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const std::uint8_t*>(text.data())), size_(text.size()) {}

  // ---- cursor
  // Skips JSON whitespace (space, tab, line feed, carriage return); returns the next byte, or
  // -1 at the end of the input.
  int peek_nonws() {
    while (pos_ < size_ && is_ws(p_[pos_])) ++pos_;
    return pos_ < size_ ? p_[pos_] : -1;
  }
  int peek() const { return pos_ < size_ ? p_[pos_] : -1; }
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::span<const std::uint8_t> input() const { return {p_, size_}; }

  // ---- errors
  base::Error error_here(std::string_view message) const;       // at the cursor
  base::Error error_past_peek(std::string_view message) const;  // after the next byte
  // Gives `e` the cursor's position unless it already has one.
  void fix_position(base::Error& e) const;
  base::TextPosition position_at(std::size_t offset) const;

  // ---- going back: a mark holds the cursor and the nesting, rewind() returns to both
  struct Mark {
    std::size_t pos;
    int remaining_depth;
  };
  Mark mark() const { return Mark{pos_, remaining_depth_}; }
  void rewind(Mark m) {
    pos_ = m.pos;
    remaining_depth_ = m.remaining_depth;
  }

  // While set, skip_value() checks what it skips as check_value() does: for a reading whose
  // dropped values must be well-formed in full (a message from the anchor).
  void set_check_skipped(bool on) { check_skipped_ = on; }
  bool check_skipped() const { return check_skipped_; }

  // ---- nesting: call with the cursor on '[' or '{', before eating it
  base::Result<void> enter();
  void leave() { ++remaining_depth_; }

  // ---- tokens; the cursor stands on the token's first byte
  // After the first letter was eaten: the rest of "null", "true" or "false".
  base::Result<void> parse_ident(std::string_view rest);
  // A string, quotes included; the view lives until the next string is read.
  base::Result<std::string_view> parse_string();
  base::Result<Number> parse_number();
  // Any well-formed value; nothing is built and nesting is not counted (unless skipped values
  // are checked, see set_check_skipped).
  base::Result<void> skip_value();
  // Any well-formed value, checked as a read would check it (nesting counted, strings valid
  // UTF-8, numbers in range) while building nothing: what a dropped member must still pass.
  base::Result<void> check_value();
  // As check_value, with the error texts a read of the value reports (a trailing comma is
  // "trailing comma"): what a member that is kept to be read later must pass.
  base::Result<void> check_kept_value();

  // ---- inside an array or object whose opening bracket was eaten
  // These run once for each element or member; the compact writing (no whitespace between
  // tokens) is decided here, anything else by the out-of-line full forms.
  // True when an element follows (cursor on it); false before ']', which is left for
  // end_array(). `first` starts true and is kept by the reader.
  base::Result<bool> next_element(bool& first) {
    if (pos_ + 1 < size_) {
      const std::uint8_t c = p_[pos_];
      if (c == ']') return false;
      if (first ? c != ',' && !is_ws(c) : c == ',' && !is_ws(p_[pos_ + 1]) && p_[pos_ + 1] != ']') {
        if (first) {
          first = false;
        } else {
          ++pos_;
        }
        return true;
      }
    }
    return next_element_full(first);
  }
  // Eats ']'; anything else is "trailing comma" or "trailing characters".
  base::Result<void> end_array();
  // True with `key` read (the view lives until the next string); false before '}'.
  base::Result<bool> next_key(bool& first, std::string_view& key) {
    if (pos_ + 1 < size_) {
      const std::uint8_t c = p_[pos_];
      if (c == '}') return false;
      if (first ? c == '"' : c == ',' && p_[pos_ + 1] == '"') {
        if (first) {
          first = false;
        } else {
          ++pos_;
        }
        auto s = parse_string();
        if (!s) return base::fail(std::move(s).error());
        key = *s;
        return true;
      }
    }
    return next_key_full(first, key);
  }
  base::Result<void> parse_colon() {
    if (pos_ < size_ && p_[pos_] == ':') {
      ++pos_;
      return {};
    }
    return parse_colon_full();
  }
  base::Result<void> end_object();

  // ---- the end of the input: only whitespace may follow the value
  base::Result<void> end();

  // The type error for the value at the cursor: a scalar is read (so a malformed one reports
  // its syntax error instead) and described; '[' and '{' are described without being read.
  base::Error invalid_type_here(std::string_view expected);

 private:
  static bool is_ws(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  base::Result<bool> next_element_full(bool& first);
  base::Result<bool> next_key_full(bool& first, std::string_view& key);
  base::Result<void> parse_colon_full();
  base::Result<void> parse_escape();
  base::Result<void> parse_unicode_escape();
  base::Result<std::uint16_t> decode_hex_escape();
  enum class SkipMode : std::uint8_t { scan, check, check_as_read };
  base::Result<void> skip(SkipMode mode);
  base::Result<void> scan_string();  // a skipped string, opening quote eaten
  base::Result<void> scan_escape();
  // The number's grammar, leaving the cursor after it; `integral` when it has neither
  // fraction nor exponent.
  base::Result<void> scan_number(bool& integral);

  const std::uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  bool check_skipped_ = false;
  std::string scratch_;
  std::vector<std::uint8_t> skip_stack_;
};

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace json
