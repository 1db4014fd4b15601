#include "base/json/writer.h"

#include <array>
#include <cstdint>
#include <cstring>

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

// The length of the leading run of `s` that needs no escape.
std::size_t plain_prefix(std::string_view s) {
  bool non_ascii = false;
  std::size_t i = detail::plain_blocks(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                                       non_ascii);
  while (i < s.size() && kEscape[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

// Appends `lead` (unless 0), `s` in quotes and `trail` (unless 0) with one copy, for an `s`
// that needs no escape: most keys and values of the core are ids, hex and Base64.
void append_plain(std::string& out, char lead, std::string_view s, char trail) {
  const std::size_t at = out.size();
  const std::size_t len = at + s.size() + 2 + (lead != 0) + (trail != 0);
  out.resize_and_overwrite(len, [&](char* buf, std::size_t) {
    char* w = buf + at;
    if (lead != 0) *w++ = lead;
    *w++ = '"';
    std::memcpy(w, s.data(), s.size());
    w += s.size();
    *w++ = '"';
    if (trail != 0) *w = trail;
    return len;
  });
}

// Appends `s` in quotes, escaping from its byte `plain` (the first that needs it) on.
void append_escaped(std::string& out, std::string_view s, std::size_t plain) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* end = s.data() + s.size();
  const char* run = s.data();
  const char* p = run + plain;
  // Skips a run that needs no escape a block at a time after each escape.
  auto skip_plain = [&] {
    bool non_ascii = false;
    p += detail::plain_blocks(reinterpret_cast<const std::uint8_t*>(p),
                              static_cast<std::size_t>(end - p), non_ascii);
  };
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

}  // namespace

void append_string(std::string& out, std::string_view s) {
  const std::size_t plain = plain_prefix(s);
  if (plain == s.size()) {
    append_plain(out, 0, s, 0);
  } else {
    append_escaped(out, s, plain);
  }
}

void Writer::key(std::string_view k) {
  const bool comma = has_element_;
  has_element_ = true;
  after_key_ = true;
  if (style_ == Style::compact) {
    const std::size_t plain = plain_prefix(k);
    if (plain == k.size()) {
      append_plain(out_, comma ? ',' : 0, k, ':');
      return;
    }
    if (comma) out_ += ',';
    append_escaped(out_, k, plain);
    out_ += ':';
    return;
  }
  if (comma) out_ += ',';
  newline_indent();
  append_string(out_, k);
  out_ += ": ";
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (enclosing_ == 0 && !in_bracket_) return;  // the top-level value
  if (has_element_) out_ += ',';
  has_element_ = true;
  if (style_ == Style::indented) newline_indent();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  if (in_bracket_) push_enclosing(has_element_);
  in_bracket_ = true;
  has_element_ = false;
}

void Writer::close(char bracket) {
  const bool had = has_element_;
  if (enclosing_ == 0) {
    in_bracket_ = false;
  } else {
    has_element_ = pop_enclosing();
  }
  if (had && style_ == Style::indented) newline_indent();
  out_ += bracket;
}

void Writer::push_enclosing(bool has_element) {
  constexpr std::size_t kBits = 64;
  if (enclosing_ < kBits) {
    const std::uint64_t bit = std::uint64_t{1} << enclosing_;
    enclosing_bits_ = has_element ? enclosing_bits_ | bit : enclosing_bits_ & ~bit;
  } else {
    deeper_.push_back(has_element ? 1 : 0);
  }
  ++enclosing_;
}

bool Writer::pop_enclosing() {
  constexpr std::size_t kBits = 64;
  --enclosing_;
  if (enclosing_ < kBits) return (enclosing_bits_ >> enclosing_) & 1;
  const bool has_element = deeper_.back() != 0;
  deeper_.pop_back();
  return has_element;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * depth(), ' ');
}

}  // namespace json
