/*
 * Parses URL strings that have no base into Url values, following the basic parser state machine
 * of the URL Standard, and serialises them again. Url::parse refuses invalid UTF-8, strips C0
 * controls and spaces from both ends and removes every tab and line break, then runs Parser once
 * over the cleaned text. Parser gathers characters in a buffer and, at each delimiter, commits the
 * scheme, user info, host, port, path segments, query and fragment into url_. Hosts go through
 * parse_host: IPv6, an opaque host, or a domain passed through IDNA and then possibly IPv4. The
 * accessors build href, pathname, host, search, hash and origin from these fields.
 */
#include "app/links/url.h"

#include <array>
#include <cstdlib>
#include <memory>

#include <unicode/uidna.h>

namespace links {
namespace {

constexpr char kEof = '\0';  // stands for the end; a real NUL was percent-encoded or refused

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only after is_hex; e.g. 'F' gives 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Refuses overlong forms, surrogates and code points above U+10FFFF; e.g. the bytes 0xC0 0x80
// decode to 0, below 0x80, and fail.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) { ++i; continue; }
    if ((b & 0xE0) == 0xC0) { n = 1; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 2; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 3; cp = b & 0x07; }
    else return false;
    // All n continuation bytes must lie inside s, so a sequence cut off at the end fails.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The percent-encode sets, each the one before it plus a few characters. Every byte of a
// non-ASCII character is in all of them.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Bytes outside printable ASCII are in every set; the switch adds each set's own punctuation on
// top.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return any(" \"<>`");
    case EncodeSet::query: return any(" \"#<>");
    case EncodeSet::special_query: return any(" \"#<>'");
    case EncodeSet::path: return any(" \"#<>?`{}");
    case EncodeSet::userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

void percent_encode(std::string& out, char c, EncodeSet set) {
  auto b = static_cast<unsigned char>(c);
  if (!in_set(b, set)) {
    out += c;
    return;
  }
  // Upper-case hex digits; e.g. a space becomes "%20" and byte 0xC3 becomes "%C3".
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

std::string percent_encode_all(std::string_view s, EncodeSet set) {
  std::string out;
  for (char c : s) percent_encode(out, c, set);
  return out;
}

// A '%' without two hex digits after it stays as it is; e.g. "%41%" decodes to "A%".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host(char c) {
  // The length 17 is passed explicitly so that the leading NUL counts as one of the characters.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}
bool forbidden_domain(char c) {
  auto b = static_cast<unsigned char>(c);
  // Adds all C0 controls, '%' and DEL to the host's forbidden characters.
  return forbidden_host(c) || b < 0x20 || c == '%' || b == 0x7F;
}

// IPv4 "number" of one dotted part: decimal, octal with a leading 0, hex with 0x. Values past
// 2^32 are kept as 2^32 + 1, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // E.g. "0x7f" gives 127 and "010" gives 8, while "08" fails because 8 is no octal digit.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    // Capping at each step keeps v from overflowing on long digit runs.
    if (v > (1ull << 32)) v = (1ull << 32) + 1;
  }
  return v;
}

// Empty parts are kept: "a..b." splits into "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A single trailing empty label (a final dot) is ignored; e.g. "example.1." ends in a number and
// "example.com" does not.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // At most four dotted parts are allowed once a trailing dot is dropped.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the earlier parts leave free: alone it must be below 2^32, after
  // three others below 256. E.g. "127.1" gives 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Fills eight 16-bit pieces; compress remembers where "::" stood so the pieces after it can be
// moved to the end.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  // A leading ':' is accepted only as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits make one piece.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dot means the tail is a dotted IPv4 address: the digits just read are re-read as decimal
    // and fill two pieces, so at most six pieces may come before it.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          unsigned n = at(p) - '0';
          // Leading zeros are refused: a number that starts with 0 may have no further digits.
          if (!v4) v4 = n;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' may not end the input.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // The pieces read after "::" are swapped to the end of the array; e.g. "1::2" ends as
    // 1,0,0,0,0,0,0,2.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::", exactly eight pieces are needed.
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs, and the starting length of
    // 1 means a lone zero is never compressed.
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // At index 0 both colons are written; elsewhere the previous piece already ended with one.
      // E.g. pieces 1,0,0,0,0,0,0,2 print as "[1::2]".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string h;
    unsigned v = address[i];
    // Lower-case hex without leading zeros; e.g. 0x00ab prints as "ab".
    do { h.insert(h.begin(), kHex[v & 0xF]); v >>= 4; } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One label through UTS #46 non-transitional processing, as the URL Standard sets it up: no
// hyphen rules, no STD3 rules, no DNS lengths, but the bidi and joiner checks.
std::optional<std::string> label_to_ascii(std::string_view label) {
  bool ascii = true;
  for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lowered = ascii ? lower_ascii(label) : std::string(label);
  // ASCII labels that are not already punycode skip ICU and are only lowercased.
  if (ascii && !lowered.starts_with("xn--")) return lowered;
  // The ICU converter is opened once, on first use, and kept; if opening fails, every label that
  // needs ICU fails.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                           &status);
  }();
  if (idna == nullptr) return std::nullopt;
  // The buffer allows four bytes per input byte plus 64, and is cut down to the length ICU
  // returns.
  std::string out(lowered.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_labelToASCII_UTF8(idna, lowered.data(), static_cast<int32_t>(lowered.size()),
                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // These flags are masked out of info.errors; any other flag refuses the label.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The dots that the UTS #46 mapping turns into a full stop split labels too.
std::string unify_dots(std::string_view s) {
  static constexpr std::string_view kDots[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool dot = false;
    for (auto d : kDots) {
      if (s.substr(i, d.size()) == d) {
        out += '.';
        i += d.size();
        dot = true;
        break;
      }
    }
    if (!dot) out += s[i++];
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string unified = unify_dots(domain);
  std::string out;
  bool first = true;
  // Empty labels add nothing but keep their dots, so "a..b" stays "a..b".
  for (auto label : split_dots(unified)) {
    if (!first) out += '.';
    first = false;
    if (label.empty()) continue;
    auto ascii = label_to_ascii(label);
    if (!ascii) return std::nullopt;
    out += *ascii;
  }
  // A domain that converts to nothing fails.
  if (out.empty()) return std::nullopt;
  for (char c : out) {
    if (forbidden_domain(c)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view in, bool opaque) {
  // Bracketed text is IPv6: the brackets are stripped here, and parse_ipv6 writes them back into
  // its result.
  if (in.starts_with('[')) {
    if (!in.ends_with(']')) return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // A non-special scheme keeps an opaque host: forbidden characters are refused and the rest is
  // encoded only outside printable ASCII.
  if (opaque) {
    for (char c : in) {
      if (forbidden_host(c)) return std::nullopt;
    }
    return percent_encode_all(in, EncodeSet::c0);
  }
  std::string domain = percent_decode(in);
  if (!valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// E.g. "C:" or "c|".
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// "." or its percent-encoded form, compared without regard to case.
bool single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
bool double_dot(std::string_view s) {
  auto l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// The basic URL parser's state machine, run once over the whole input with no base address.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  std::optional<Url> run();

 private:
  enum class State {
    scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes,
    path_or_authority, authority, host, port, file, file_slash, file_host, path_start, path,
    opaque_path, query, fragment,
  };

  // Past the end, c() returns kEof, so states test for the end and for characters the same way.
  char c() const { return p_ < in_.size() ? in_[p_] : kEof; }
  bool eof() const { return p_ >= in_.size(); }
  // A backslash ends the authority only for special schemes.
  bool at_end_of_authority() const {
    return eof() || c() == '/' || c() == '?' || c() == '#' || (url_.special() && c() == '\\');
  }
  bool slash() const { return c() == '/' || (url_.special() && c() == '\\'); }
  void shorten_path();

  // The cleaned input, scanned once.
  std::string in_;
  // The current position; states step it back to make the next state re-read a character.
  std::size_t p_ = 0;
  // The result under construction, returned by value when the run ends.
  Url url_;
};

// A file path made only of a drive letter such as "C:" is kept. Otherwise the last segment is
// dropped, and an empty path stays empty.
void Parser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && path[0].size() == 2 && is_alpha(path[0][0]) &&
      path[0][1] == ':') {
    return;
  }
  if (!path.empty()) path.pop_back();
}

std::optional<Url> Parser::run() {
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // Each state also runs once at the position just past the input, seeing kEof, so pending buffers
  // are committed before the loop stops.
  for (;; ++p_) {
    switch (state) {
      case State::scheme_start:
        if (!is_alpha(c())) return std::nullopt;  // no base address to be relative to
        buffer += lower(c());
        state = State::scheme;
        break;

      case State::scheme:
        if (is_alpha(c()) || is_digit(c()) || c() == '+' || c() == '-' || c() == '.') {
          buffer += lower(c());
        } else if (c() == ':' && !eof()) {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (url_.special()) {
            state = State::special_authority_slashes;
          } else if (p_ + 1 < in_.size() && in_[p_ + 1] == '/') {
            state = State::path_or_authority;
            ++p_;
          } else {
            // Otherwise everything up to '?' or '#' is an opaque path, as for mailto: and tel:.
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::special_authority_slashes:
        // Both slashes are skipped when present; otherwise the character is re-read, so
        // "https:example.test" still reaches the authority with host "example.test".
        if (c() == '/' && p_ + 1 < in_.size() && in_[p_ + 1] == '/') {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::special_authority_ignore_slashes;
          --p_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c() != '/' && c() != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::path_or_authority:
        if (c() == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::authority:
        if (c() == '@' && !eof()) {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' across all user info switches to the password; later ones are
            // encoded.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url_.password_ : url_.username_, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (at_end_of_authority()) {
          // An '@' with no host after it fails. Otherwise the position rewinds to the start of the
          // buffered text, so the host state reads it again.
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p_ -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c();
        }
        break;

      case State::host:
        // A ':' inside brackets is not taken as the start of the port, so IPv6 colons stay in the
        // host.
        if (c() == ':' && !eof() && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          // Special schemes parse a domain or IP address; other schemes get an opaque host.
          auto host = parse_host(buffer, !url_.special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (at_end_of_authority()) {
          --p_;
          if (url_.special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url_.special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          // The bracket flag tracks whether the parser is inside an IPv6 literal.
          if (c() == '[') inside_brackets = true;
          if (c() == ']') inside_brackets = false;
          buffer += c();
        }
        break;

      case State::port:
        if (is_digit(c()) && !eof()) {
          buffer += c();
        } else if (at_end_of_authority()) {
          if (!buffer.empty()) {
            // The bound is checked at each digit, so a long run fails as soon as it passes 65535.
            unsigned long port = 0;
            for (char d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url_.scheme_) == port) url_.port_.reset();
            else url_.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p_;
        } else {
          // Any other character before the end of the authority fails.
          return std::nullopt;
        }
        break;

      case State::file:
        // A file URL always has a host, the empty one unless file_host sets another.
        url_.host_ = "";
        if (c() == '/' || c() == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (c() == '/' || c() == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_host:
        if (eof() || c() == '/' || c() == '\\' || c() == '?' || c() == '#') {
          --p_;
          // A host such as "C:" is a drive letter: the buffer is kept and becomes the first path
          // segment when the path state sees the re-read delimiter.
          if (windows_drive_letter(buffer)) {
            state = State::path;  // the letter stays in the buffer and opens the path
          } else if (buffer.empty()) {
            url_.host_ = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            // "localhost" becomes the empty host.
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += c();
        }
        break;

      case State::path_start:
        // Special schemes always enter the path, and a leading slash or backslash is consumed as
        // its separator.
        if (url_.special()) {
          state = State::path;
          if (c() != '/' && c() != '\\') --p_;
        } else if (c() == '?' && !eof()) {
          url_.query_ = "";
          state = State::query;
        } else if (c() == '#' && !eof()) {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (!eof()) {
          state = State::path;
          if (c() != '/') --p_;
        }
        break;

      case State::path:
        if (eof() || slash() || c() == '?' || c() == '#') {
          // At the end of a segment, ".." drops the last segment, "." adds nothing and anything
          // else is appended; e.g. "/a/b/../c" gives "a","c". A dot segment at the very end adds
          // an empty segment so the path ends with '/'.
          if (double_dot(buffer)) {
            shorten_path();
            if (!slash()) url_.path_.emplace_back();
          } else if (single_dot(buffer) && !slash()) {
            url_.path_.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url_.scheme_ == "file" && url_.path_.empty() && windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c() == '?' && !eof()) {
            url_.query_ = "";
            state = State::query;
          } else if (c() == '#' && !eof()) {
            url_.fragment_ = "";
            state = State::fragment;
          }
        } else {
          // Path characters are encoded one by one as they arrive.
          percent_encode(buffer, c(), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c() == '?' && !eof()) {
          url_.query_ = "";
          state = State::query;
        } else if (c() == '#' && !eof()) {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (!eof()) {
          // Opaque paths encode only bytes outside printable ASCII.
          percent_encode(url_.opaque_, c(), EncodeSet::c0);
        }
        break;

      case State::query:
        // The whole query is buffered and encoded in one go when it ends; special schemes also
        // encode the apostrophe.
        if (eof() || c() == '#') {
          *url_.query_ += percent_encode_all(
              buffer, url_.special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (!eof()) {
            url_.fragment_ = "";
            state = State::fragment;
          }
        } else {
          buffer += c();
        }
        break;

      case State::fragment:
        // The fragment runs to the end of the input.
        if (!eof()) percent_encode(*url_.fragment_, c(), EncodeSet::fragment);
        break;
    }
    if (p_ >= in_.size() && p_ != static_cast<std::size_t>(-1)) break;
  }
  return url_;
}

bool Url::special() const { return is_special(scheme_); }

std::optional<Url> Url::parse(std::string_view input) {
  // Invalid UTF-8 is refused before any cleaning.
  if (!valid_utf8(input)) return std::nullopt;
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go wherever they are.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string cleaned;
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  return Parser(std::move(cleaned)).run();
}

std::string Url::host() const {
  if (!host_) return "";
  // Gives "host:port" when a non-default port was kept.
  return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::pathname() const {
  // An opaque path is returned as stored; other paths join their segments with '/', so an empty
  // path gives "".
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

// An empty query or fragment prints nothing here, though href keeps the bare '?' or '#'.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // Credentials are written only when one of them is non-empty, and the ':' only with a
    // password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";  // keeps "web+x:/.//p" from reading back as a host
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob's origin is that of the URL in its path when that URL is http or https; anything else
    // gives "null".
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!special() || scheme_ == "file") return "null";
  return scheme_ + "://" + host();
}

}  // namespace links
