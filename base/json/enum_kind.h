// Closed enumerations of the core records: each value travels as one fixed name.
//
// An enumeration E plugs in by specialising json::EnumNames<E> with `kNames` (the JSON names,
// in the order of E's values 0, 1, 2, ...) and `kVariants` (the names its diagnostic text
// shows). Kind<E> then reads and writes it:
//   - writing: the name as a JSON string, in every context;
//   - text form: "name", or the one-member object {"name":null}; a string that is no name fails
//     with the unknown-variant error; a value that is neither a string nor an object, an empty
//     object and a second member fail with "expected value";
//   - value and buffered forms: a string, or an object of exactly one member ("map with a single
//     key" otherwise) whose value is null; the buffered form of anchor messages also takes {} as
//     that value; anything else is a type error, expected "string or map".
// Names are compared byte for byte after unescaping: no case folding, no trimming.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/json/diag.h"
#include "base/json/errors.h"
#include "base/json/kind.h"
#include "base/json/reader.h"
#include "base/json/texts.h"
#include "base/json/tree_view.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/result.h"

namespace json {

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::kNames;
  EnumNames<E>::kVariants;
};

namespace text {
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectStringOrMap = "string or map";
inline constexpr std::string_view kExpectSingleKeyMap = "map with a single key";
}  // namespace text

// The JSON name of `e`.
template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
  return EnumNames<E>::kNames[static_cast<std::size_t>(e)];
}

// The value named exactly `name`, if any.
template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <NamedEnum E>
base::Error unknown_enum_name(std::string_view name) {
  const auto& names = EnumNames<E>::kNames;
  return unknown_variant(name, std::span<const std::string_view>(names.data(), names.size()));
}

template <NamedEnum E>
struct EnumKind {
  // ---- text and bytes forms
  static base::Result<void> read(Reader& r, E& out) {
    int c = r.peek_nonws();
    if (c < 0) return base::fail(r.error_past_peek(text::kEofValue));
    if (c == '"') return read_text(r, out);
    if (c != '{') return base::fail(r.error_past_peek(text::kExpectedValue));
    if (auto e = r.enter(); !e) return e;
    r.eat();
    auto res = read_text_tagged(r, out);
    if (!res) return res;
    c = r.peek_nonws();
    if (c < 0) return base::fail(r.error_here(text::kEofObject));
    if (c != '}') return base::fail(r.error_here(text::kExpectedValue));
    r.eat();
    r.leave();
    return {};
  }

  // The string form, the cursor on its opening quote.
  static base::Result<void> read_text(Reader& r, E& out) {
    auto s = r.parse_string();
    if (!s) return base::fail(std::move(s).error());
    auto v = enum_from_name<E>(*s);
    if (!v) return base::fail(unknown_enum_name<E>(*s).with_position(r.position_at(r.offset())));
    out = *v;
    return {};
  }

  // The object form after its opening brace: the name as the key, then ":" and null. The
  // cursor is left after the value; the closing brace is the caller's.
  static base::Result<void> read_text_tagged(Reader& r, E& out) {
    int c = r.peek_nonws();
    if (c < 0) return base::fail(r.error_past_peek(text::kEofObject));
    if (c == '}') return base::fail(r.error_past_peek(text::kExpectedValue));
    if (c != '"') return base::fail(r.error_past_peek(text::kKeyMustBeString));
    if (auto e = read_text(r, out); !e) return e;
    if (auto e = r.parse_colon(); !e) return e;
    c = r.peek_nonws();
    if (c < 0) return base::fail(r.error_past_peek(text::kEofValue));
    if (c != 'n') return base::fail(r.invalid_type_here(text::kExpectUnit));
    r.eat();
    return r.parse_ident("ull");
  }

  // ---- value and buffered forms
  template <Order O>
  static base::Result<void> read(TreeView<O> n, E& out) {
    if (n.is_string()) return match(n.as_string(), out);
    if (!n.is_object()) return base::fail(invalid_type(n.found(), text::kExpectStringOrMap));
    if (n.size() != 1) return base::fail(invalid_value(Found::map(), text::kExpectSingleKeyMap));
    if (auto e = match(n.key(0), out); !e) return e;
    TreeView<O> unit = n.member(0);
    if (unit.is_null()) return {};
    // Anchor messages may carry an empty object where the unit belongs.
    if constexpr (O == Order::received) {
      if (unit.is_object() && unit.size() == 0) return {};
    }
    return base::fail(invalid_type(unit.found(), text::kExpectUnit));
  }

  // ---- writing
  static void write(Writer& w, E v) { w.string(enum_name(v)); }
  static Value to_value(E v) { return Value(enum_name(v)); }
  static void diag(Diag& d, E v) { d.raw(EnumNames<E>::kVariants[static_cast<std::size_t>(v)]); }

 private:
  static base::Result<void> match(std::string_view name, E& out) {
    auto v = enum_from_name<E>(name);
    if (!v) return base::fail(unknown_enum_name<E>(name));
    out = *v;
    return {};
  }
};

template <NamedEnum E>
struct Kind<E> : EnumKind<E> {};

}  // namespace json
