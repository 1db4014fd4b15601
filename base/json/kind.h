// Value kinds: how one C++ type is read from each input form and written back.
//
// A kind is a struct with static functions:
//   read(Reader&, T&)             text and bytes forms, at the reader's cursor
//   read(ValueView, T&)           the value form
//   read(ContentView, T&)         the buffered form (the two tree reads are usually one template)
//   write(Writer&, const T&)      compact or indented JSON
//   to_value(const T&) -> Value   into a sorted value tree
//   diag(Diag&, const T&)         the one-line diagnostic text
// Kind<T> names the kind of T; texts, flags, integers, doubles, optionals, lists, maps of text,
// tuples, value trees and records (record.h) have one. A type of the system (an enumeration, a
// tagged message, a body held as JSON) plugs in by specialising Kind<T> or by naming its own
// kind struct in a field. Errors from text carry positions; errors from trees do not.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/diag.h"
#include "base/json/errors.h"
#include "base/json/reader.h"
#include "base/json/texts.h"
#include "base/json/tree_view.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/result.h"

namespace json {

template <class T, class Enable = void>
struct Kind;

namespace detail {

// The first byte of the value at the cursor, or the end-of-input error.
inline base::Result<int> peek_value(Reader& r) {
  int c = r.peek_nonws();
  if (c < 0) return base::fail(r.error_past_peek(text::kEofValue));
  return c;
}

inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
}

// A read number as integer type I: a double is a type error (never rounded), an integer
// outside I's range an invalid-value error.
template <class I>
base::Result<I> integer_from(const Number& n) {
  constexpr std::string_view name = integer_name<I>();
  if (n.is_f64()) return base::fail(invalid_type(Found::of_number(n), name));
  if (n.is_u64()) {
    if (n.u64() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return base::fail(invalid_value(Found::of_number(n), name));
    }
    return static_cast<I>(n.u64());
  }
  if constexpr (std::is_signed_v<I>) {
    if (n.i64() >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
      return static_cast<I>(n.i64());
    }
  }
  return base::fail(invalid_value(Found::of_number(n), name));
}

}  // namespace detail

// ---------------------------------------------------------------- text

template <>
struct Kind<std::string> {
  static base::Result<void> read(Reader& r, std::string& out) {
    auto c = detail::peek_value(r);
    if (!c) return base::fail(std::move(c).error());
    if (*c != '"') return base::fail(r.invalid_type_here(text::kExpectString));
    auto s = r.parse_string();
    if (!s) return base::fail(std::move(s).error());
    out.assign(*s);
    return {};
  }
  template <Order O>
  static base::Result<void> read(TreeView<O> n, std::string& out) {
    if (!n.is_string()) return base::fail(invalid_type(n.found(), text::kExpectString));
    out.assign(n.as_string());
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
  static void diag(Diag& d, const std::string& v) { d.text(v); }
};

// ---------------------------------------------------------------- flag

template <>
struct Kind<bool> {
  static base::Result<void> read(Reader& r, bool& out) {
    auto c = detail::peek_value(r);
    if (!c) return base::fail(std::move(c).error());
    if (*c == 't' || *c == 'f') {
      r.eat();
      if (auto e = r.parse_ident(*c == 't' ? "rue" : "alse"); !e) return e;
      out = *c == 't';
      return {};
    }
    return base::fail(r.invalid_type_here(text::kExpectBool));
  }
  template <Order O>
  static base::Result<void> read(TreeView<O> n, bool& out) {
    if (!n.is_bool()) return base::fail(invalid_type(n.found(), text::kExpectBool));
    out = n.as_bool();
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
  static void diag(Diag& d, bool v) { d.raw(v ? "true" : "false"); }
};

// ---------------------------------------------------------------- integers and doubles

template <class I>
struct Kind<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static base::Result<void> read(Reader& r, I& out) {
    auto c = detail::peek_value(r);
    if (!c) return base::fail(std::move(c).error());
    if (!detail::starts_number(*c)) {
      return base::fail(r.invalid_type_here(detail::integer_name<I>()));
    }
    auto n = r.parse_number();
    if (!n) return base::fail(std::move(n).error());
    auto v = detail::integer_from<I>(*n);
    if (!v) {
      base::Error e = std::move(v).error();
      r.fix_position(e);
      return base::fail(std::move(e));
    }
    out = *v;
    return {};
  }
  template <Order O>
  static base::Result<void> read(TreeView<O> n, I& out) {
    if (!n.is_number()) return base::fail(invalid_type(n.found(), detail::integer_name<I>()));
    auto v = detail::integer_from<I>(n.as_number());
    if (!v) return base::fail(std::move(v).error());
    out = *v;
    return {};
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static Value to_value(I v) { return Value(v); }
  static void diag(Diag& d, I v) { d.raw(std::to_string(v)); }
};

template <>
struct Kind<double> {
  static base::Result<void> read(Reader& r, double& out) {
    auto c = detail::peek_value(r);
    if (!c) return base::fail(std::move(c).error());
    if (!detail::starts_number(*c)) return base::fail(r.invalid_type_here("f64"));
    auto n = r.parse_number();
    if (!n) return base::fail(std::move(n).error());
    out = n->as_double();
    return {};
  }
  template <Order O>
  static base::Result<void> read(TreeView<O> n, double& out) {
    if (!n.is_number()) return base::fail(invalid_type(n.found(), "f64"));
    out = n.as_number().as_double();
    return {};
  }
  static void write(Writer& w, double v) { w.f64(v); }
  static Value to_value(double v) { return Value(v); }
  static void diag(Diag& d, double v) { d.raw(format_double(v)); }
};

// ---------------------------------------------------------------- optional X: null or an X

template <class K>
struct OptionalKind {
  template <class T>
  static base::Result<void> read(Reader& r, std::optional<T>& out) {
    if (r.peek_nonws() == 'n') {
      r.eat();
      if (auto e = r.parse_ident("ull"); !e) return e;
      out.reset();
      return {};
    }
    out.emplace();
    return K::read(r, *out);
  }
  template <Order O, class T>
  static base::Result<void> read(TreeView<O> n, std::optional<T>& out) {
    if (n.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return K::read(n, *out);
  }
  template <class T>
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      K::write(w, *v);
    } else {
      w.null();
    }
  }
  template <class T>
  static Value to_value(const std::optional<T>& v) {
    return v ? K::to_value(*v) : Value();
  }
  template <class T>
  static void diag(Diag& d, const std::optional<T>& v) {
    if (!v) {
      d.none();
      return;
    }
    d.begin_some();
    K::diag(d, *v);
    d.end_some();
  }
};

template <class T>
struct Kind<std::optional<T>> : OptionalKind<Kind<T>> {};

// ---------------------------------------------------------------- list of X

template <class K>
struct ListKind {
  template <class T>
  static base::Result<void> read(Reader& r, std::vector<T>& out) {
    auto c = detail::peek_value(r);
    if (!c) return base::fail(std::move(c).error());
    if (*c != '[') return base::fail(r.invalid_type_here(text::kExpectSequence));
    if (auto e = r.enter(); !e) return e;
    r.eat();
    auto read = read_elements(r, out);
    r.leave();
    if (!read) return read;
    return r.end_array();
  }
  // The elements after the opening bracket, up to (not including) the closing one.
  template <class T>
  static base::Result<void> read_elements(Reader& r, std::vector<T>& out) {
    out.clear();
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return base::fail(std::move(more).error());
      if (!*more) return {};
      out.emplace_back();
      if (auto e = K::read(r, out.back()); !e) {
        base::Error err = std::move(e).error();
        r.fix_position(err);
        return base::fail(std::move(err));
      }
    }
  }
  template <Order O, class T>
  static base::Result<void> read(TreeView<O> n, std::vector<T>& out) {
    if (!n.is_array()) return base::fail(invalid_type(n.found(), text::kExpectSequence));
    out.clear();
    out.reserve(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
      out.emplace_back();
      if (auto e = K::read(n.element(i), out.back()); !e) return e;
    }
    return {};
  }
  template <class T>
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) K::write(w, e);
    w.end_array();
  }
  template <class T>
  static Value to_value(const std::vector<T>& v) {
    Value::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(K::to_value(e));
    return Value(std::move(a));
  }
  template <class T>
  static void diag(Diag& d, const std::vector<T>& v) {
    d.begin_list();
    for (const auto& e : v) K::diag(d, e);
    d.end_list();
  }
};

template <class T>
struct Kind<std::vector<T>> : ListKind<Kind<T>> {};

// ---------------------------------------------------------------- map of text to X

template <class T>
struct Kind<std::map<std::string, T>> {
  using K = Kind<T>;
  using Map = std::map<std::string, T>;

  static base::Result<void> read(Reader& r, Map& out) {
    auto c = detail::peek_value(r);
    if (!c) return base::fail(std::move(c).error());
    if (*c != '{') return base::fail(r.invalid_type_here(text::kExpectMap));
    if (auto e = r.enter(); !e) return e;
    r.eat();
    out.clear();
    bool first = true;
    std::string_view key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) {
        r.leave();
        return base::fail(std::move(more).error());
      }
      if (!*more) break;
      std::string k(key);  // the view does not outlive the value's strings
      if (auto e = r.parse_colon(); !e) {
        r.leave();
        return e;
      }
      T v{};
      if (auto e = K::read(r, v); !e) {
        r.leave();
        base::Error err = std::move(e).error();
        r.fix_position(err);
        return base::fail(std::move(err));
      }
      out.insert_or_assign(std::move(k), std::move(v));
    }
    r.leave();
    return r.end_object();
  }
  template <Order O>
  static base::Result<void> read(TreeView<O> n, Map& out) {
    if (!n.is_object()) return base::fail(invalid_type(n.found(), text::kExpectMap));
    out.clear();
    for (std::size_t i = 0; i < n.size(); ++i) {
      T v{};
      if (auto e = K::read(n.member(i), v); !e) return e;
      out.insert_or_assign(std::string(n.key(i)), std::move(v));
    }
    return {};
  }
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      K::write(w, e);
    }
    w.end_object();
  }
  static Value to_value(const Map& v) {
    Value::Object o;
    for (const auto& [k, e] : v) o.emplace_back(k, K::to_value(e));
    return Value(std::move(o));
  }
  static void diag(Diag& d, const Map& v) {
    d.begin_map();
    for (const auto& [k, e] : v) {
      d.map_key(k);
      K::diag(d, e);
    }
    d.end_map();
  }
};

// ---------------------------------------------------------------- tuples: arrays of fixed length

template <class... Ts>
struct Kind<std::tuple<Ts...>> {
  using Tuple = std::tuple<Ts...>;
  static constexpr std::size_t kSize = sizeof...(Ts);

  static std::string expected() { return "a tuple of size " + std::to_string(kSize); }

  static base::Result<void> read(Reader& r, Tuple& out) {
    auto c = detail::peek_value(r);
    if (!c) return base::fail(std::move(c).error());
    if (*c != '[') return base::fail(r.invalid_type_here(expected()));
    if (auto e = r.enter(); !e) return e;
    r.eat();
    bool first = true;
    std::optional<base::Error> err;
    std::size_t i = 0;
    std::apply(
        [&](auto&... elems) {
          auto one = [&](auto& elem) {
            if (err) return;
            auto more = r.next_element(first);
            if (!more) {
              err = std::move(more).error();
            } else if (!*more) {
              err = invalid_length(i, expected());
            } else if (auto e = Kind<std::decay_t<decltype(elem)>>::read(r, elem); !e) {
              err = std::move(e).error();
            }
            ++i;
          };
          (one(elems), ...);
        },
        out);
    r.leave();
    auto end = r.end_array();
    if (!err && !end) err = std::move(end).error();
    if (err) {
      r.fix_position(*err);
      return base::fail(std::move(*err));
    }
    return {};
  }
  template <Order O>
  static base::Result<void> read(TreeView<O> n, Tuple& out) {
    if (!n.is_array()) return base::fail(invalid_type(n.found(), expected()));
    if (n.size() < kSize) return base::fail(invalid_length(n.size(), expected()));
    if (n.size() > kSize) return base::fail(TreeView<O>::too_many_elements(n.size(), kSize));
    std::optional<base::Error> err;
    std::size_t i = 0;
    std::apply(
        [&](auto&... elems) {
          auto one = [&](auto& elem) {
            if (!err) {
              if (auto e = Kind<std::decay_t<decltype(elem)>>::read(n.element(i), elem); !e) {
                err = std::move(e).error();
              }
            }
            ++i;
          };
          (one(elems), ...);
        },
        out);
    if (err) return base::fail(std::move(*err));
    return {};
  }
  static void write(Writer& w, const Tuple& v) {
    w.begin_array();
    std::apply([&](const auto&... e) { (Kind<std::decay_t<decltype(e)>>::write(w, e), ...); }, v);
    w.end_array();
  }
  static Value to_value(const Tuple& v) {
    Value::Array a;
    std::apply(
        [&](const auto&... e) { (a.push_back(Kind<std::decay_t<decltype(e)>>::to_value(e)), ...); },
        v);
    return Value(std::move(a));
  }
  static void diag(Diag& d, const Tuple& v) {
    d.begin_tuple();
    std::apply([&](const auto&... e) { (Kind<std::decay_t<decltype(e)>>::diag(d, e), ...); }, v);
    d.end_tuple();
  }
};

// ---------------------------------------------------------------- any JSON, as a tree

template <Order kOrder>
struct Kind<BasicValue<kOrder>> {
  using V = BasicValue<kOrder>;
  static base::Result<void> read(Reader& r, V& out) { return V::read(r, out); }
  template <Order O>
  static base::Result<void> read(TreeView<O> n, V& out) {
    if constexpr (O == Order::received) {
      // Buffered text was checked when it was kept: read it straight into the tree wanted.
      if (auto text = n.text()) {
        auto v = V::from_slice(*text);
        if (!v) return base::fail(std::move(v).error());
        out = std::move(*v);
        return {};
      }
    }
    if constexpr (O == kOrder) {
      out = n.tree();
    } else if constexpr (kOrder == Order::sorted) {
      out = to_sorted(n.tree());
    } else {
      out = to_ordered(n.tree());
    }
    return {};
  }
  static void write(Writer& w, const V& v) { v.write(w); }
  static Value to_value(const V& v) {
    if constexpr (kOrder == Order::sorted) {
      return v;
    } else {
      return to_sorted(v);
    }
  }
  static void diag(Diag& d, const V& v) { d.raw(v.to_string()); }
};

}  // namespace json
