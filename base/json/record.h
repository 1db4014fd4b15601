// Records: a C++ struct whose JSON form is declared once, as its fields, and read and written by
// one engine per form.
//
//   struct SpaceInfo {
//     std::string id;
//     std::int64_t created = 0;
//     static constexpr std::string_view kJsonName = "SpaceInfo";
//     static constexpr auto json_fields() {
//       return std::tuple{json::required("id", &SpaceInfo::id),
//                         json::required("created", &SpaceInfo::created)};
//     }
//   };
//
// Reading accepts the object form (members in any order, unknown keys skipped with their value,
// which must still be well-formed; a repeated known key fails) and the array form (field values
// in declaration order). Absent rules: required (missing: an error), optional (absent or null:
// no value), defaulted (absent: the default, built by a function at each read; null is read as
// the field's kind). Writing is the object form in declaration order; a field may be left out
// when a predicate says so (omit_when). A field may be marked secret: its diagnostic text shows
// only its length.
//
// Entry points, one per input form: json::from_str / from_slice (whole text: only whitespace
// may follow), json::visit (at a reader's cursor), json::from_value, json::from_content; and
// json::serialize, serialize_indented, to_value, diag_text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json/content.h"
#include "base/json/diag.h"
#include "base/json/errors.h"
#include "base/json/kind.h"
#include "base/json/reader.h"
#include "base/json/tree_view.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/result.h"

namespace json {

enum class Absent : std::uint8_t { required, optional, defaulted };

// One field of record R: the member M, read and written with kind K.
template <class R, class M, class K>
struct Field {
  using Record = R;
  using Member = M;
  using KindType = K;

  std::string_view key;
  M R::*member;
  Absent absent = Absent::required;
  M (*make_default)() = nullptr;
  bool (*omit)(const M&) = nullptr;
  bool secret = false;

  // Leaves the member out of the writing when `pred` is true.
  constexpr Field omit_when(bool (*pred)(const M&)) const {
    Field f = *this;
    f.omit = pred;
    return f;
  }
  constexpr Field omit_if_empty() const {
    return omit_when([](const M& m) { return m.empty(); });
  }
  constexpr Field omit_if_false() const {
    return omit_when([](const M& m) { return !m; });
  }
  constexpr Field as_secret() const {
    Field f = *this;
    f.secret = true;
    return f;
  }
};

namespace detail {
template <class K, class M>
using kind_or_default = std::conditional_t<std::is_void_v<K>, Kind<M>, K>;
}  // namespace detail

// A field whose key must be present. K names a kind other than Kind<M>.
template <class K = void, class R, class M>
constexpr auto required(std::string_view key, M R::*member) {
  return Field<R, M, detail::kind_or_default<K, M>>{key, member, Absent::required};
}

// A field that may be absent or null; K (if given) reads the inner value.
template <class K = void, class R, class T>
constexpr auto optional(std::string_view key, std::optional<T> R::*member) {
  using Inner = detail::kind_or_default<K, T>;
  return Field<R, std::optional<T>, OptionalKind<Inner>>{key, member, Absent::optional};
}

// A field that takes make_default() when its key is absent.
// `make_default` is a function or a lambda without captures.
template <class K = void, class R, class M, class Fn>
constexpr auto defaulted(std::string_view key, M R::*member, Fn make_default) {
  return Field<R, M, detail::kind_or_default<K, M>>{key, member, Absent::defaulted,
                                                     static_cast<M (*)()>(make_default)};
}

template <class T>
concept Record = requires {
  { T::kJsonName } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <Record T>
struct RecordKind {
  static constexpr auto kFields = T::json_fields();
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;
  static_assert(kCount <= 64, "a record has at most 64 fields");

  static std::string expected() { return record_text(T::kJsonName); }
  static std::string array_expected() {
    // A variant of a tagged message names itself "struct variant Message::Name".
    if constexpr (requires { T::kJsonVariantOf; }) {
      return array_form_text(
          "variant " + std::string(T::kJsonVariantOf) + "::" + std::string(T::kJsonName), kCount);
    } else {
      return array_form_text(T::kJsonName, kCount);
    }
  }

  // ---- text and bytes forms

  static base::Result<void> read(Reader& r, T& out) {
    int c = r.peek_nonws();
    if (c < 0) return base::fail(r.error_past_peek(text::kEofValue));
    if (c != '{' && c != '[') return base::fail(r.invalid_type_here(expected()));
    if (auto e = r.enter(); !e) return e;
    r.eat();
    auto res = c == '{' ? read_object(r, out) : read_array(r, out);
    if (!res) {
      base::Error e = std::move(res).error();
      r.fix_position(e);
      return base::fail(std::move(e));
    }
    return {};
  }

  // The rest of an object whose opening brace (entered) and first member the caller read: the
  // members that follow, the closing brace, then the absent fields. `taken`, the first
  // member's key, is none the record reads; met again it is a repeated key.
  static base::Result<void> read_rest(Reader& r, T& out, std::string_view taken) {
    return read_members(r, out, false, taken);
  }

  // ---- value and buffered forms

  template <Order O>
  static base::Result<void> read(TreeView<O> n, T& out) {
    if (n.is_object()) return read_tree_object(n, out);
    if (n.is_array()) return read_tree_array(n, out);
    return base::fail(invalid_type(n.found(), expected()));
  }

  // ---- writing

  static void write(Writer& w, const T& v) {
    w.begin_object();
    for_each([&](const auto& f) {
      const auto& m = v.*(f.member);
      if (f.omit && f.omit(m)) return;
      w.key(f.key);
      field_kind<decltype(f)>::write(w, m);
    });
    w.end_object();
  }

  static Value to_value(const T& v) {
    Value::Object members;
    members.reserve(kCount);
    for_each([&](const auto& f) {
      const auto& m = v.*(f.member);
      if (f.omit && f.omit(m)) return;
      members.emplace_back(std::string(f.key), field_kind<decltype(f)>::to_value(m));
    });
    return Value(std::move(members));
  }

  static void diag(Diag& d, const T& v) {
    d.begin_record(T::kJsonName);
    for_each([&](const auto& f) {
      d.field(f.key);
      const auto& m = v.*(f.member);
      if (f.secret) {
        diag_secret(d, m);
      } else {
        field_kind<decltype(f)>::diag(d, m);
      }
    });
    d.end_record();
  }

 private:
  template <class F>
  using field_kind = typename std::decay_t<F>::KindType;

  template <class Fn>
  static void for_each(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, kFields);
  }

  // Calls fn with field i; i < kCount.
  template <class Fn>
  static void with_field(std::size_t i, Fn&& fn) {
    with_field_impl(i, fn, std::make_index_sequence<kCount>{});
  }
  template <class Fn, std::size_t... I>
  static void with_field_impl(std::size_t i, Fn& fn, std::index_sequence<I...>) {
    (void)((I == i ? (fn(std::get<I>(kFields)), true) : false) || ...);
  }

  static constexpr auto kKeys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, kFields);

  // The index of the field with `key`, or kCount. Members mostly come in the order the
  // fields are written, so field `hint` (the one after the last member read) is tried first.
  static std::size_t find_key(std::string_view key, std::size_t hint = 0) {
    return find_key_impl(key, hint, std::make_index_sequence<kCount>{});
  }
  // Each field's key is compared as the constant it is: a few loads in place of a call.
  template <std::size_t I>
  static bool key_is(std::string_view key) {
    constexpr std::string_view k = kKeys[I];
    return key.size() == k.size() && std::memcmp(key.data(), k.data(), k.size()) == 0;
  }
  template <std::size_t... I>
  static std::size_t find_key_impl([[maybe_unused]] std::string_view key,
                                   [[maybe_unused]] std::size_t hint, std::index_sequence<I...>) {
    bool hit = false;
    (void)((I == hint && (hit = key_is<I>(key), true)) || ...);
    if (hit) return hint;
    std::size_t found = kCount;
    (void)((key_is<I>(key) && (found = I, true)) || ...);
    return found;
  }

  template <class M>
  static void diag_secret(Diag& d, const M& m) {
    if constexpr (requires { m.has_value(); }) {
      if (!m) {
        d.none();
      } else {
        d.begin_some();
        diag_secret(d, *m);
        d.end_some();
      }
    } else if constexpr (requires { m.size(); }) {
      d.secret(m.size());
    } else {
      d.raw("<secret>");
    }
  }

  // Gives absent fields their default, or fails for the first required one.
  static base::Result<void> resolve_absent(std::uint64_t seen, T& out) {
    std::optional<base::Error> err;
    std::size_t i = 0;
    for_each([&](const auto& f) {
      const bool present = seen & (std::uint64_t{1} << i++);
      if (present || err) return;
      switch (f.absent) {
        case Absent::required: err = missing_field(f.key); break;
        case Absent::optional: out.*(f.member) = {}; break;
        case Absent::defaulted: out.*(f.member) = f.make_default(); break;
      }
    });
    if (err) return base::fail(std::move(*err));
    return {};
  }

  static base::Result<void> read_object(Reader& r, T& out) {
    return read_members(r, out, true, std::nullopt);
  }

  static base::Result<void> read_members(Reader& r, T& out, bool first,
                                         std::optional<std::string_view> taken) {
    std::uint64_t seen = 0;
    std::size_t next = 0;
    std::string_view key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return base::fail(std::move(more).error());
      if (!*more) break;
      if (taken && key == *taken) {
        return base::fail(r.error_here(duplicate_field(key).message()));
      }
      const std::size_t i = find_key(key, next);
      next = i + 1;
      if (i == kCount) {
        if (auto e = r.parse_colon(); !e) return e;
        if (auto e = r.skip_value(); !e) return e;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return base::fail(r.error_here(duplicate_field(key).message()));
      seen |= bit;
      if (auto e = r.parse_colon(); !e) return e;
      base::Result<void> res;
      with_field(i, [&](const auto& f) { res = field_kind<decltype(f)>::read(r, out.*(f.member)); });
      if (!res) return res;
    }
    r.leave();
    if (auto e = r.end_object(); !e) return e;
    return resolve_absent(seen, out);
  }

  static base::Result<void> read_array(Reader& r, T& out) {
    bool first = true;
    std::optional<base::Error> err;
    std::size_t i = 0;
    bool ended = false;  // the elements ran out before the fields
    for_each([&](const auto& f) {
      if (err) return;
      if (!ended) {
        auto more = r.next_element(first);
        if (!more) {
          err = std::move(more).error();
          return;
        }
        ended = !*more;
      }
      if (ended) {
        if (f.absent == Absent::defaulted) {
          out.*(f.member) = f.make_default();
        } else {
          err = invalid_length(i, array_expected());
        }
      } else if (auto e = field_kind<decltype(f)>::read(r, out.*(f.member)); !e) {
        err = std::move(e).error();
      }
      ++i;
    });
    r.leave();
    if (err) {
      // A missing element is reported after the closing bracket.
      if (ended) (void)r.end_array();
      return base::fail(std::move(*err));
    }
    return r.end_array();
  }

  template <Order O>
  static base::Result<void> read_tree_object(TreeView<O> n, T& out) {
    std::uint64_t seen = 0;
    for (std::size_t m = 0; m < n.size(); ++m) {
      const std::size_t i = find_key(n.key(m));
      if (i == kCount) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return base::fail(duplicate_field(n.key(m)));
      seen |= bit;
      base::Result<void> res;
      with_field(i, [&](const auto& f) {
        res = field_kind<decltype(f)>::read(n.member(m), out.*(f.member));
      });
      if (!res) return res;
    }
    return resolve_absent(seen, out);
  }

  template <Order O>
  static base::Result<void> read_tree_array(TreeView<O> n, T& out) {
    std::optional<base::Error> err;
    std::size_t i = 0;
    for_each([&](const auto& f) {
      if (err) return;
      if (i < n.size()) {
        if (auto e = field_kind<decltype(f)>::read(n.element(i), out.*(f.member)); !e) {
          err = std::move(e).error();
        }
      } else if (f.absent == Absent::defaulted) {
        out.*(f.member) = f.make_default();
      } else {
        err = invalid_length(i, array_expected());
      }
      ++i;
    });
    if (err) return base::fail(std::move(*err));
    if (n.size() > kCount) return base::fail(TreeView<O>::too_many_elements(n.size(), kCount));
    return {};
  }
};

template <Record T>
struct Kind<T> : RecordKind<T> {};

// ---------------------------------------------------------------- entry points

// One value of kind K at the reader's cursor (nothing is said about what follows).
// The record is read into the result that is returned, one object throughout: a record of
// many texts is not moved on its way out.
template <class T, class K = Kind<T>>
base::Result<T> visit(Reader& r) {
  base::Result<T> out;
  if (auto e = K::read(r, *out); !e) out = base::fail(std::move(e).error());
  return out;
}

// One whole input: the value, then only whitespace.
template <class T, class K = Kind<T>>
base::Result<T> from_slice(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  base::Result<T> v = visit<T, K>(r);
  if (v) {
    if (auto e = r.end(); !e) v = base::fail(std::move(e).error());
  }
  return v;
}

template <class T, class K = Kind<T>>
base::Result<T> from_str(std::string_view text) {
  return from_slice<T, K>({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

template <class T, class K = Kind<T>>
base::Result<T> from_value(const Value& v) {
  T out{};
  if (auto e = K::read(ValueView(v), out); !e) return base::fail(std::move(e).error());
  return out;
}

template <class T, class K = Kind<T>>
base::Result<T> from_content(ContentView c) {
  T out{};
  if (auto e = K::read(c, out); !e) return base::fail(std::move(e).error());
  return out;
}

template <class T, class K = Kind<T>>
std::string serialize(const T& v) {
  std::string out;
  Writer w(out);
  K::write(w, v);
  return out;
}

template <class T, class K = Kind<T>>
std::string serialize_indented(const T& v) {
  std::string out;
  Writer w(out, Writer::Style::indented);
  K::write(w, v);
  return out;
}

template <class T, class K = Kind<T>>
Value to_value(const T& v) {
  return K::to_value(v);
}

template <class T, class K = Kind<T>>
std::string diag_text(const T& v) {
  Diag d;
  K::diag(d, v);
  return d.str();
}

}  // namespace json
