// The reader of op-tagged messages (the anchor's ServerMsg and BlobResp, the call and screen
// control messages): a JSON object whose member `op` names the alternative, anywhere among the
// members, or an array whose first element is the tag.
//
// Two passes. The first walks the text once with positions: the tag is handled when it is met,
// and every other member is checked as a read would check it (syntax, nesting counted from the
// message's own level, UTF-8, number ranges) while nothing is built. A member the selected
// alternative reads is kept as its decoded key and the bytes of its value; members met before
// the tag are kept when some alternative reads their key. Every other member, and the whole of
// an unknown message, is dropped once checked, so a large dropped member costs no memory. The
// second pass reads the alternative from the kept spans through the record engine's buffered
// form, without positions.
//
// One pass for the bulk messages: an object whose first member is the tag, naming an
// alternative the policy lists (kOnePass<T>), is read straight from the text by the record
// engine's text form, every value it drops checked as the first pass checks it. That reading
// accepts no message the two passes refuse and gives the same result; when it fails, for
// whatever reason, the message is read again in two passes, which decide the error and its
// position.
//
// An alternative is a record (kJsonName, json_fields) with a kOp tag and kJsonVariantOf.
// write_tagged writes one the other way: `op` first, then its fields in declared order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/errors.h"
#include "base/json/reader.h"
#include "base/json/readers.h"
#include "base/json/record.h"
#include "base/json/texts.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/result.h"

namespace json {

// Policy: `Variant` (a std::variant of the alternatives), kEnumText ("internally tagged enum
// X"), and kUnknown: the index of the alternative every other tag selects, or the variant's
// size when an unknown tag is an error; optionally kOnePass<T>, true for the alternatives read
// in one pass.
template <class Policy>
class TaggedReader {
 public:
  using Variant = typename Policy::Variant;
  static constexpr std::size_t kAlternatives = std::variant_size_v<Variant>;
  static constexpr std::size_t kUnknown = Policy::kUnknown;
  static constexpr bool kHasUnknown = kUnknown < kAlternatives;

  // One whole body: the message, then only whitespace.
  static base::Result<Variant> read_whole(std::span<const std::uint8_t> body) {
    Reader r(body);
    auto v = read(r);
    if (!v) return v;
    if (auto e = r.end(); !e) return base::fail(std::move(e).error());
    return v;
  }

  static base::Result<Variant> read(Reader& r) {
    int c = r.peek_nonws();
    if (c < 0) return base::fail(r.error_past_peek(text::kEofValue));
    if (c != '{' && c != '[') return base::fail(r.invalid_type_here(Policy::kEnumText));
    if (c == '{') {
      const Reader::Mark start = r.mark();
      if (auto v = read_in_one_pass(r)) return std::move(*v);
      r.rewind(start);
    }
    if (auto e = r.enter(); !e) return base::fail(std::move(e).error());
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

  template <class T>
  static constexpr bool one_pass() {
    if constexpr (requires { Policy::template kOnePass<T>; }) {
      return Policy::template kOnePass<T>;
    } else {
      return false;
    }
  }

  // Skipped values are checked while it lives.
  class CheckSkipped {
   public:
    explicit CheckSkipped(Reader& r) : r_(r), was_(r.check_skipped()) {
      r.set_check_skipped(true);
    }
    ~CheckSkipped() { r_.set_check_skipped(was_); }
    CheckSkipped(const CheckSkipped&) = delete;
    CheckSkipped& operator=(const CheckSkipped&) = delete;

   private:
    Reader& r_;
    bool was_;
  };

  // The object at the cursor when its first member is the tag of a one-pass alternative and
  // the whole reading succeeds; nothing otherwise, the cursor then anywhere inside.
  static std::optional<Variant> read_in_one_pass(Reader& r) {
    if (!r.enter()) return std::nullopt;
    r.eat();
    bool first = true;
    std::string_view key;
    auto more = r.next_key(first, key);
    if (!more || !*more || key != "op" || !r.parse_colon()) return std::nullopt;
    auto tag = read_tag(r);
    if (!tag) return std::nullopt;
    return dispatch(*tag, [&]<std::size_t I>() -> std::optional<Variant> {
      using T = Alt<I>;
      if constexpr (one_pass<T>()) {
        CheckSkipped checked(r);
        T out{};
        if (!RecordKind<T>::read_rest(r, out, "op")) return std::nullopt;
        return Variant(std::in_place_index<I>, std::move(out));
      } else {
        return std::nullopt;
      }
    });
  }

  // The value of `op` at the cursor: a string naming an alternative.
  static base::Result<std::size_t> read_tag(Reader& r) {
    if (r.peek_nonws() != '"') return base::fail(r.invalid_type_here(text::kExpectVariantIdentifier));
    auto s = r.parse_string();
    if (!s) return base::fail(std::move(s).error());
    for (std::size_t i = 0; i < kAlternatives; ++i) {
      if (i != kUnknown && ops()[i] == *s) return i;
    }
    if constexpr (kHasUnknown) {
      return kUnknown;
    } else {
      // The names the error lists are the known tags, in declared order.
      return base::fail(r.error_here(unknown_variant(*s, ops()).message()));
    }
  }

  // The value at the cursor, checked; `as_read` gives it the error texts of a read, the form
  // members that are read later are checked in. Returns the value's bytes.
  static base::Result<std::span<const std::uint8_t>> check_member(Reader& r, bool as_read) {
    r.peek_nonws();
    const std::size_t begin = r.offset();
    auto checked = as_read ? r.check_kept_value() : r.check_value();
    if (!checked) return base::fail(std::move(checked).error());
    return r.input().subspan(begin, r.offset() - begin);
  }

  static base::Result<Variant> read_object(Reader& r) {
    std::optional<std::size_t> tag;
    // In text order: before the tag, every member some alternative reads; after it, those the
    // selected alternative reads.
    std::vector<ContentMember> kept;
    bool first = true;
    std::string_view key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return base::fail(std::move(more).error());
      if (!*more) break;
      if (key == "op") {
        if (tag) return base::fail(r.error_here(duplicate_field("op").message()));
        if (auto e = r.parse_colon(); !e) return base::fail(std::move(e).error());
        auto t = read_tag(r);
        if (!t) return base::fail(std::move(t).error());
        tag = *t;
        std::erase_if(kept, [&](const ContentMember& m) { return !reads_key(*tag, m.key); });
        continue;
      }
      const bool keep = tag ? reads_key(*tag, key) : any_reads_key(key);
      std::string k;
      if (keep) k.assign(key);  // the view does not outlive the value's strings
      if (auto e = r.parse_colon(); !e) return base::fail(std::move(e).error());
      // Members met before the tag are checked as dropped ones are, whatever becomes of them.
      auto value = check_member(r, keep && tag);
      if (!value) return base::fail(std::move(value).error());
      if (keep) kept.push_back(ContentMember{std::move(k), *value});
    }
    r.leave();
    if (auto e = r.end_object(); !e) return base::fail(std::move(e).error());
    if (!tag) return base::fail(r.error_here(missing_field("op").message()));
    return build(*tag, ContentView::of_members(kept), 0);
  }

  static base::Result<Variant> read_array(Reader& r) {
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return base::fail(std::move(more).error());
    if (!*more) {
      r.leave();
      if (auto e = r.end_array(); !e) return base::fail(std::move(e).error());
      return base::fail(r.error_here(missing_field("op").message()));
    }
    auto tag = read_tag(r);
    if (!tag) return base::fail(std::move(tag).error());
    const std::size_t wanted = *tag == kUnknown ? 0 : fields_of(*tag);
    std::vector<ContentMember> kept;
    std::size_t count = 0;
    for (;;) {
      auto next = r.next_element(first);
      if (!next) return base::fail(std::move(next).error());
      if (!*next) break;
      auto value = check_member(r, count < wanted);
      if (!value) return base::fail(std::move(value).error());
      if (count < wanted) kept.push_back(ContentMember{std::string(), *value});
      ++count;
    }
    r.leave();
    if (auto e = r.end_array(); !e) return base::fail(std::move(e).error());
    return build(*tag, ContentView::of_elements(kept), count);
  }

  // The alternative from its kept members (an object) or elements (an array of `count`).
  static base::Result<Variant> build(std::size_t tag, ContentView kept, std::size_t count) {
    return dispatch(tag, [&]<std::size_t I>() -> base::Result<Variant> {
      using T = Alt<I>;
      constexpr std::size_t n = field_count<T>();
      if constexpr (n == 0) {
        if (count > 0) return base::fail(invalid_length(count, elements_in_sequence(0)));
        return Variant(std::in_place_index<I>);
      } else {
        auto v = from_content<T>(kept);
        if (!v) return base::fail(std::move(v).error());
        if (count > n) return base::fail(invalid_length(count, elements_in_sequence(n)));
        return Variant(std::in_place_index<I>, std::move(*v));
      }
    });
  }
};

// Writes a tagged message: `op` first, then the alternative's fields in declared order.
template <class T>
void write_tagged(Writer& w, const T& m) {
  w.begin_object();
  w.key("op");
  w.string(T::kOp);
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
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

}  // namespace json
