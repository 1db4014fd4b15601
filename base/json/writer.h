// Writing JSON text: compact (no whitespace at all) or indented (the layout of the files people
// may open: one member or element per line, two more spaces per level, ": " after keys, "[]" and
// "{}" for empty ones, no final newline).
//
// Strings escape the quote and the backslash, write \b \t \n \f \r, other bytes below 0x20 as
// \u00xx (lower-case hex), and every other byte as it is ("/", 0x7F and UTF-8 stay raw).
// The caller produces a well-formed sequence of calls (keys only inside objects, one value per
// key); the writer adds commas and indentation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/number.h"

namespace json {

// Appends `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

class Writer {
 public:
  enum class Style : std::uint8_t { compact, indented };

  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void null() { before_value(); out_ += "null"; }
  void boolean(bool b) { before_value(); out_ += b ? "true" : "false"; }
  void u64(std::uint64_t v) { before_value(); append_number(out_, Number::from_u64(v)); }
  void i64(std::int64_t v) { before_value(); append_number(out_, Number::from_i64(v)); }
  void f64(double v) { before_value(); append_double(out_, v); }
  void number(const Number& n) { before_value(); append_number(out_, n); }
  void string(std::string_view s) { before_value(); append_string(out_, s); }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void newline_indent();
  // How many brackets are open.
  std::size_t depth() const { return enclosing_ + (in_bracket_ ? 1 : 0); }
  void push_enclosing(bool has_element);
  bool pop_enclosing();

  std::string& out_;
  Style style_;
  // Whether the innermost open bracket holds an element yet; the same flag of each enclosing
  // bracket waits on a stack: the first 64 as bits, deeper ones in `deeper_`, so that writing
  // a record with nested objects allocates nothing of its own.
  bool has_element_ = false;
  std::size_t enclosing_ = 0;
  std::uint64_t enclosing_bits_ = 0;
  std::vector<char> deeper_;
  bool in_bracket_ = false;
  bool after_key_ = false;
};

}  // namespace json
