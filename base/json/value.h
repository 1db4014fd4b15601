// JSON value trees.
//
// json::Value is the tree the core builds and signs: every object holds its members sorted by
// the bytes of their keys, one value per key (a key read twice keeps its last value), so its
// writing is canonical. json::OrderedValue keeps what was received: members in their order,
// repeated keys included (the retained body of a signed directory, the buffered content of
// tagged messages). Both hold numbers as json::Number and strings, keys included, as UTF-8 text
// in json::SmallString (short texts need no allocation of their own).
//
// Reading from text counts nesting toward the 127-level limit; errors are those of
// json::Reader. Writing is compact unless asked for the indented form.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/number.h"
#include "base/json/reader.h"
#include "base/json/small_string.h"
#include "base/json/writer.h"
#include "base/result.h"

namespace json {

enum class Order : std::uint8_t { sorted, received };

template <Order kOrder>
class BasicValue {
 public:
  enum class Type : std::uint8_t { null, boolean, number, string, array, object };
  using Array = std::vector<BasicValue>;
  using Member = std::pair<SmallString, BasicValue>;
  using Object = std::vector<Member>;

  BasicValue() = default;
  BasicValue(std::nullptr_t) {}
  BasicValue(bool b) : v_(b) {}
  BasicValue(Number n) : v_(n) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  BasicValue(I i) : v_(std::signed_integral<I> ? Number::from_i64(static_cast<std::int64_t>(i))
                                              : Number::from_u64(static_cast<std::uint64_t>(i))) {}
  BasicValue(double d) : v_(Number::from_f64(d)) {}
  BasicValue(const std::string& s) : BasicValue(std::string_view(s)) {}
  BasicValue(std::string_view s) : v_(std::in_place_type<SmallString>, s) {}
  BasicValue(const char* s) : BasicValue(std::string_view(s)) {}
  BasicValue(Array a) : v_(std::move(a)) {}
  // Takes the members as given; for a sorted tree they are sorted, the last of a repeated key
  // kept.
  explicit BasicValue(Object o);

  static BasicValue object() { return BasicValue(Object{}); }
  static BasicValue array() { return BasicValue(Array{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_number() const { return type() == Type::number; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  // Accessors for the value's own type (checked by the caller).
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  std::string_view as_string() const { return std::get<SmallString>(v_).view(); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The value of `key` in an object (the first one in an ordered tree), or nullptr.
  const BasicValue* find(std::string_view key) const;
  // Sets `key` in an object: a sorted tree replaces or inserts in order; an ordered tree appends.
  void set(std::string_view key, BasicValue v);
  void push_back(BasicValue v) { as_array().push_back(std::move(v)); }

  bool operator==(const BasicValue& o) const = default;

  // Reads one whole JSON text: only whitespace may follow the value.
  static base::Result<BasicValue> from_str(std::string_view text);
  static base::Result<BasicValue> from_slice(std::span<const std::uint8_t> bytes);
  // Reads one value at the reader's cursor.
  static base::Result<BasicValue> read(Reader& r);
  // The same into `out`, which holds what was read or, on failure, some value.
  static base::Result<void> read(Reader& r, BasicValue& out);

  void write(Writer& w) const;
  std::string to_string() const;         // compact
  std::string to_pretty_string() const;  // indented

 private:
  std::variant<std::monostate, bool, Number, SmallString, Array, Object> v_;
};

using Value = BasicValue<Order::sorted>;
using OrderedValue = BasicValue<Order::received>;

// Conversions between the two: ordered to sorted keeps the last of a repeated key.
Value to_sorted(const OrderedValue& v);
OrderedValue to_ordered(const Value& v);

extern template class BasicValue<Order::sorted>;
extern template class BasicValue<Order::received>;

}  // namespace json
