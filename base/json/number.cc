/*
 * Holds a JSON number as an unsigned, signed or floating value and writes numbers back as text.
 * Integers go straight through std::to_chars. append_double takes the shortest round-trip
 * scientific digits that to_chars produces and lays them out again as an integer with ".0", a
 * plain decimal, a small fraction or an exponent form, depending on where the decimal point falls.
 */
#include "base/json/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace json {

double Number::as_double() const {
  switch (type_) {
    case Type::u64: return static_cast<double>(u_);
    case Type::i64: return static_cast<double>(i_);
    case Type::f64: return f_;
  }
  return 0;
}

// Numbers compare equal only when they share a representation, so two stored values of different
// types never compare equal. Unlike plain double comparison, NaN equals NaN here.
bool Number::operator==(const Number& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::u64: return u_ == o.u_;
    case Type::i64: return i_ == o.i_;
    case Type::f64: return f_ == o.f_ || (std::isnan(f_) && std::isnan(o.f_));
  }
  return false;
}

void append_double(std::string& out, double v) {
  // NaN and both infinities are written "null".
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde±x".
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int e10 = 0;  // the exponent of the first digit
  // Steps over the 'e' and over a '+' sign, which integer from_chars does not accept; a '-' is
  // left for from_chars to read.
  std::from_chars(p + 1 + (p[1] == '+'), end, e10);
  // For 12.34, to_chars gives "1.234e+01": digits "1234", n=4, e10=1, kk=2 and k=-2, so the second
  // branch writes "12.34".
  const int kk = e10 + 1;  // the decimal point sits after kk digits
  const int k = kk - n;    // the exponent of the last digit

  // A whole number whose point falls within 16 digits. 1e15 gives digits "1", kk=16 and k=15, so
  // the output is "1000000000000000.0". 1e16 has kk=17 and takes the exponent form "1e16".
  if (k >= 0 && kk <= 16) {  // 1234e7 -> 12340000000.0
    out.append(digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {  // 1234e-2 -> 12.34
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {  // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, n);
  } else {  // 1e30, 1.234e33
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    char exp[8];
    // The exponent written is that of the first digit, kk - 1, with no '+' and no leading zeros.
    // For example, 1.5e300 is written "1.5e300".
    auto r = std::to_chars(exp, exp + sizeof exp, kk - 1);
    out.append(exp, r.ptr);
  }
}

void append_number(std::string& out, const Number& n) {
  char buf[24];
  switch (n.type()) {
    case Number::Type::u64: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.u64());
      out.append(buf, r.ptr);
      return;
    }
    case Number::Type::i64: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.i64());
      out.append(buf, r.ptr);
      return;
    }
    case Number::Type::f64:
      append_double(out, n.f64());
      return;
  }
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

}  // namespace json
