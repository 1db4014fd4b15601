#include "base/json/diag.h"

namespace json {

void Diag::before_value() {
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (f.after_key) {
    f.after_key = false;
    return;
  }
  if (f.close == 'r' || f.close == 's') return;
  if (f.close == '[' && f.items++ == kMaxItems) f.cut = out_.size();
  if (!f.empty) out_ += ", ";
  f.empty = false;
}

void Diag::end_list() {
  const Frame f = frames_.back();
  frames_.pop_back();
  // The elements past the shown ones were written like the others and are dropped here, so
  // that nesting inside them needs no special case.
  if (f.items > kMaxItems) {
    out_.resize(f.cut);
    out_ += ", … (" + std::to_string(f.items) + " items)";
  }
  out_ += ']';
}

void Diag::open(char bracket) {
  before_value();
  out_ += bracket;
  frames_.push_back({bracket});
}

void Diag::close(char bracket) {
  frames_.pop_back();
  out_ += bracket;
}

void Diag::begin_record(std::string_view name) {
  before_value();
  out_ += name;
  frames_.push_back({'r'});
}

void Diag::field(std::string_view key) {
  Frame& f = frames_.back();
  out_ += f.empty ? " { " : ", ";
  f.empty = false;
  out_ += key;
  out_ += ": ";
  f.after_key = true;
}

void Diag::end_record() {
  bool had_fields = !frames_.back().empty;
  frames_.pop_back();
  if (had_fields) out_ += " }";
}

void Diag::map_key(std::string_view key) {
  text(key);  // separated from the previous member like any value
  out_ += ": ";
  frames_.back().after_key = true;
}

void Diag::text(std::string_view s) {
  before_value();
  const std::size_t length = s.size();
  const bool shortened = length > kMaxText;
  if (shortened) {
    std::size_t keep = kShownText;
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    s = s.substr(0, keep);
  }
  out_ += '"';
  for (char c : s) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out_ += "\\u{";
          if (c >= 0x10) out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
          out_ += '}';
        } else {
          out_ += c;
        }
    }
  }
  if (shortened) {
    out_ += "…\" (" + std::to_string(length) + " bytes)";
  } else {
    out_ += '"';
  }
}

void Diag::raw(std::string_view s) {
  before_value();
  out_ += s;
}

void Diag::begin_some() {
  before_value();
  out_ += "Some(";
  frames_.push_back({'s'});
}

void Diag::end_some() {
  frames_.pop_back();
  out_ += ')';
}

void Diag::secret(std::size_t length) {
  before_value();
  out_ += '<';
  out_ += std::to_string(length);
  out_ += " bytes>";
}

}  // namespace json
