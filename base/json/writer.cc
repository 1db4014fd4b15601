#include "base/json/writer.h"

#include <array>
#include <cstdint>

#include "base/json/scan.h"

namespace json {
namespace {

// 0: written as is; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escapes();

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  // Skips a run that needs no escape a block at a time: from the start and after each escape.
  auto skip_plain = [&] {
    bool non_ascii = false;
    p += detail::plain_blocks(reinterpret_cast<const std::uint8_t*>(p),
                              static_cast<std::size_t>(end - p), non_ascii);
  };
  skip_plain();
  while (p < end) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    out.append(run, p);
    out += '\\';
    out += e;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    run = ++p;
    skip_plain();
  }
  out.append(run, end);
  out += '"';
}

void Writer::key(std::string_view k) {
  if (has_element_) out_ += ',';
  has_element_ = true;
  if (style_ == Style::indented) newline_indent();
  append_string(out_, k);
  out_ += style_ == Style::indented ? ": " : ":";
  after_key_ = true;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (enclosing_.empty() && !in_bracket_) return;  // the top-level value
  if (has_element_) out_ += ',';
  has_element_ = true;
  if (style_ == Style::indented) newline_indent();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  if (in_bracket_) enclosing_.push_back(has_element_);
  in_bracket_ = true;
  has_element_ = false;
}

void Writer::close(char bracket) {
  const bool had = has_element_;
  if (enclosing_.empty()) {
    in_bracket_ = false;
  } else {
    has_element_ = enclosing_.back();
    enclosing_.pop_back();
  }
  if (had && style_ == Style::indented) newline_indent();
  out_ += bracket;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * depth(), ' ');
}

}  // namespace json
