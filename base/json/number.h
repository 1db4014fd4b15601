// A JSON number as read: an unsigned integer when it is non-negative and fits 64 bits, a signed
// integer when it is negative and fits, otherwise a double. "-0" is the double -0.0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Number {
 public:
  enum class Type : std::uint8_t { u64, i64, f64 };

  Number() : type_(Type::u64), u_(0) {}
  static Number from_u64(std::uint64_t v) { Number n; n.type_ = Type::u64; n.u_ = v; return n; }
  // Non-negative values are held as u64 so that equal numbers compare equal.
  static Number from_i64(std::int64_t v) {
    if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
    Number n; n.type_ = Type::i64; n.i_ = v; return n;
  }
  static Number from_f64(double v) { Number n; n.type_ = Type::f64; n.f_ = v; return n; }

  Type type() const { return type_; }
  bool is_u64() const { return type_ == Type::u64; }
  bool is_i64() const { return type_ == Type::i64; }
  bool is_f64() const { return type_ == Type::f64; }
  std::uint64_t u64() const { return u_; }
  std::int64_t i64() const { return i_; }
  double f64() const { return f_; }
  // The value as a double, whatever its type.
  double as_double() const;

  bool operator==(const Number& o) const;

 private:
  Type type_;
  union {
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
  };
};

// Appends `v` in the writing layout of the whole system: the shortest digits that read back to
// the same double, "1.0", "100.0", "1e16", "0.00001", "1e-6", "1.5e300", "-0.0"; a value that
// is not finite is written "null".
void append_double(std::string& out, double v);
void append_number(std::string& out, const Number& n);
std::string format_double(double v);

}  // namespace json
