// The reader of the anchor's tagged messages (ServerMsg, BlobResp): a JSON object whose member
// `op` names the alternative, anywhere among the members, or an array whose first element is
// the tag. Internal to core/wire.
//
// One pass over the text finds the tag and checks every member as a read would (syntax,
// nesting counted from the message's own level, UTF-8, number ranges) with positions. Only
// members whose key the selected alternative reads are parsed into a tree; every other member,
// and the whole of an unknown message, is checked and dropped without building anything, so a
// large dropped member costs no memory. Members that come before the tag are remembered by
// their place in the text, and only when their key is one that some alternative reads.
// The alternative is then read from the kept members by the record engine, without positions.
//
// An alternative is a record (kJsonName, json_fields) with a kOp tag and kJsonVariantOf.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/json/errors.h"
#include "core/json/reader.h"
#include "core/json/readers.h"
#include "core/json/record.h"
#include "core/json/texts.h"
#include "core/json/value.h"

namespace wire::detail {

inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";

// Policy: `Variant` (a std::variant of the alternatives), kEnumText ("internally tagged enum
// X"), and kUnknown: the index of the alternative every other tag selects, or the variant's
// size when an unknown tag is an error.
template <class Policy>
class TaggedReader {
 public:
  using Variant = typename Policy::Variant;
  static constexpr std::size_t kAlternatives = std::variant_size_v<Variant>;
  static constexpr std::size_t kUnknown = Policy::kUnknown;
  static constexpr bool kHasUnknown = kUnknown < kAlternatives;

  static core::Result<Variant> read(json::Reader& r) {
    int c = r.peek_nonws();
    if (c < 0) return core::fail(r.error_past_peek(json::text::kEofValue));
    if (c != '{' && c != '[') return core::fail(r.invalid_type_here(Policy::kEnumText));
    if (auto e = r.enter(); !e) return core::fail(std::move(e).error());
    r.eat();
    return c == '{' ? read_object(r) : read_array(r);
  }

 private:
  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, Variant>;

  template <class T>
  static constexpr std::size_t field_count() {
    return std::tuple_size_v<decltype(T::json_fields())>;
  }

  template <class T>
  static bool has_key(std::string_view key) {
    return std::apply([&](const auto&... f) { return ((f.key == key) || ... || false); },
                      T::json_fields());
  }

  // Calls fn.template operator()<I>() for the runtime index i.
  template <class Fn>
  static decltype(auto) dispatch(std::size_t i, Fn&& fn) {
    return dispatch_impl(i, fn, std::make_index_sequence<kAlternatives>{});
  }
  template <class Fn, std::size_t... I>
  static auto dispatch_impl(std::size_t i, Fn& fn, std::index_sequence<I...>) {
    using R = decltype(fn.template operator()<0>());
    std::optional<R> out;
    (void)((I == i ? (out.emplace(fn.template operator()<I>()), true) : false) || ...);
    return std::move(*out);
  }

  static bool reads_key(std::size_t alt, std::string_view key) {
    return dispatch(alt, [&]<std::size_t I>() { return has_key<Alt<I>>(key); });
  }
  static bool any_reads_key(std::string_view key) {
    for (std::size_t i = 0; i < kAlternatives; ++i) {
      if (reads_key(i, key)) return true;
    }
    return false;
  }
  static std::size_t fields_of(std::size_t alt) {
    return dispatch(alt, [&]<std::size_t I>() { return field_count<Alt<I>>(); });
  }

  static const std::array<std::string_view, kAlternatives>& ops() {
    static const auto table = [] {
      std::array<std::string_view, kAlternatives> t{};
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((t[I] = Alt<I>::kOp), ...);
      }(std::make_index_sequence<kAlternatives>{});
      return t;
    }();
    return table;
  }

  // The value of `op` at the cursor: a string naming an alternative.
  static core::Result<std::size_t> read_tag(json::Reader& r) {
    if (r.peek_nonws() != '"') return core::fail(r.invalid_type_here(kExpectVariantIdentifier));
    auto s = r.parse_string();
    if (!s) return core::fail(std::move(s).error());
    for (std::size_t i = 0; i < kAlternatives; ++i) {
      if (i != kUnknown && ops()[i] == *s) return i;
    }
    if constexpr (kHasUnknown) {
      return kUnknown;
    } else {
      // The names the error lists are the known tags, in declared order.
      return core::fail(r.error_here(json::unknown_variant(*s, ops()).message()));
    }
  }

  struct Early {
    std::string key;
    std::size_t begin, end;  // the value's bytes in the input
  };

  static core::Result<Variant> read_object(json::Reader& r) {
    std::optional<std::size_t> tag;
    std::vector<Early> early;
    json::OrderedValue::Object kept;
    bool first = true;
    std::string_view key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return core::fail(std::move(more).error());
      if (!*more) break;
      if (key == "op") {
        if (tag) return core::fail(r.error_here(json::duplicate_field("op").message()));
        if (auto e = r.parse_colon(); !e) return core::fail(std::move(e).error());
        auto t = read_tag(r);
        if (!t) return core::fail(std::move(t).error());
        tag = *t;
        if (auto e = take_early(r, *tag, early, kept); !e) return core::fail(std::move(e).error());
        continue;
      }
      if (auto e = r.parse_colon(); !e) return core::fail(std::move(e).error());
      if (tag) {
        if (!reads_key(*tag, key)) {
          if (auto e = r.check_value(); !e) return core::fail(std::move(e).error());
          continue;
        }
        std::string k(key);  // the view does not outlive the value's strings
        auto v = json::read_retained_value(r);
        if (!v) return core::fail(std::move(v).error());
        kept.emplace_back(std::move(k), std::move(*v));
        continue;
      }
      std::optional<std::string> k;
      if (any_reads_key(key)) k.emplace(key);
      r.peek_nonws();
      const std::size_t begin = r.offset();
      if (auto e = r.check_value(); !e) return core::fail(std::move(e).error());
      if (k) early.push_back(Early{std::move(*k), begin, r.offset()});
    }
    r.leave();
    if (auto e = r.end_object(); !e) return core::fail(std::move(e).error());
    if (!tag) return core::fail(r.error_here(json::missing_field("op").message()));
    return build(*tag, json::OrderedValue(std::move(kept)), 0);
  }

  // Members met before the tag whose key the selected alternative reads, parsed again from
  // their place in the text (already checked, so this cannot fail on their syntax).
  static core::Result<void> take_early(json::Reader& r, std::size_t tag, std::vector<Early>& early,
                                       json::OrderedValue::Object& kept) {
    for (auto& m : early) {
      if (!reads_key(tag, m.key)) continue;
      json::Reader sub(r.input().subspan(m.begin, m.end - m.begin));
      auto v = json::read_retained_value(sub);
      if (!v) return core::fail(std::move(v).error());
      kept.emplace_back(std::move(m.key), std::move(*v));
    }
    early.clear();
    early.shrink_to_fit();
    return {};
  }

  static core::Result<Variant> read_array(json::Reader& r) {
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return core::fail(std::move(more).error());
    if (!*more) {
      r.leave();
      if (auto e = r.end_array(); !e) return core::fail(std::move(e).error());
      return core::fail(r.error_here(json::missing_field("op").message()));
    }
    auto tag = read_tag(r);
    if (!tag) return core::fail(std::move(tag).error());
    const std::size_t wanted = *tag == kUnknown ? 0 : fields_of(*tag);
    json::OrderedValue::Array kept;
    std::size_t count = 0;
    for (;;) {
      auto next = r.next_element(first);
      if (!next) return core::fail(std::move(next).error());
      if (!*next) break;
      if (count < wanted) {
        auto v = json::read_retained_value(r);
        if (!v) return core::fail(std::move(v).error());
        kept.push_back(std::move(*v));
      } else if (auto e = r.check_value(); !e) {
        return core::fail(std::move(e).error());
      }
      ++count;
    }
    r.leave();
    if (auto e = r.end_array(); !e) return core::fail(std::move(e).error());
    return build(*tag, json::OrderedValue(std::move(kept)), count);
  }

  // The alternative from its kept members (an object) or elements (an array of `count`).
  static core::Result<Variant> build(std::size_t tag, const json::OrderedValue& kept,
                                     std::size_t count) {
    return dispatch(tag, [&]<std::size_t I>() -> core::Result<Variant> {
      using T = Alt<I>;
      constexpr std::size_t n = field_count<T>();
      if constexpr (n == 0) {
        if (count > 0) return core::fail(json::invalid_length(count, json::elements_in_sequence(0)));
        return Variant(std::in_place_index<I>);
      } else {
        auto v = json::from_content<T>(json::ContentView(kept));
        if (!v) return core::fail(std::move(v).error());
        if (count > n) return core::fail(json::invalid_length(count, json::elements_in_sequence(n)));
        return Variant(std::in_place_index<I>, std::move(*v));
      }
    });
  }
};

}  // namespace wire::detail

namespace wire::detail {

// Writes a tagged message: `op` first, then the alternative's fields in declared order.
template <class T>
void write_tagged(json::Writer& w, const T& m) {
  w.begin_object();
  w.key("op");
  w.string(T::kOp);
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using Field = std::decay_t<decltype(field)>;
          const auto& value = m.*(field.member);
          if (field.omit && field.omit(value)) return;
          w.key(field.key);
          Field::KindType::write(w, value);
        };
        (one(f), ...);
      },
      T::json_fields());
  w.end_object();
}

}  // namespace wire::detail
