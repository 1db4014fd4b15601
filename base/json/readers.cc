/*
 * These are the shared readers. The text-form list readers work through a Reader at its cursor.
 * The value and buffered readers run Kind<T>::read over a tree view through one helper.
 * to_json_value rebuilds a buffered value as an ordered tree by recursing over its elements and
 * members. validate skips one value and then requires the end of input.
 */
#include "base/json/readers.h"

#include <cmath>

#include "base/json/errors.h"
#include "base/json/kind.h"

namespace json {

base::Result<OrderedValue> read_retained_value(Reader& r) { return OrderedValue::read(r); }

base::Result<std::vector<std::string>> read_seq_c(Reader& r) {
  std::vector<std::string> out;
  // read_elements fills `out` in order. On the first failure its error is passed on and the partly
  // filled vector is dropped.
  if (auto e = ListKind<Kind<std::string>>::read_elements(r, out); !e) {
    return base::fail(std::move(e).error());
  }
  return out;
}

base::Result<std::vector<std::string>> read_seq_d(Reader& r) { return read_seq_c(r); }

namespace {

template <class T, class View>
base::Result<T> read_tree(View v) {
  // This serves ValueView and ContentView alike. `out` is returned only when the read succeeds.
  T out{};
  if (auto e = Kind<T>::read(v, out); !e) return base::fail(std::move(e).error());
  return out;
}

}  // namespace

namespace value {
base::Result<std::vector<std::string>> read_text_list(ValueView v) {
  return read_tree<std::vector<std::string>>(v);
}
}  // namespace value

namespace content {

inline constexpr std::string_view kNotFiniteNumber = "número";

base::Result<OrderedValue> to_json_value(ContentView c) {
  // Text held by buffered content was checked when it was kept; no number in it is infinite.
  if (auto text = c.text()) return OrderedValue::from_slice(*text);
  using Type = ContentView::Type;
  switch (c.type()) {
    case Type::null: return OrderedValue();
    case Type::boolean: return OrderedValue(c.as_bool());
    case Type::number: {
      const Number& n = c.as_number();
      // Only a double can fail this check; an infinite or NaN value fails with the
      // kNotFiniteNumber text.
      if (n.is_f64() && !std::isfinite(n.f64())) {
        return base::fail(reading_error(std::string(kNotFiniteNumber)));
      }
      return OrderedValue(n);
    }
    case Type::string: return OrderedValue(c.as_string());
    case Type::array: {
      OrderedValue::Array elements;
      elements.reserve(c.size());
      for (std::size_t i = 0; i < c.size(); ++i) {
        // The first failing element's error is returned as it is, which ends the whole conversion.
        auto e = to_json_value(c.element(i));
        if (!e) return e;
        elements.push_back(std::move(*e));
      }
      return OrderedValue(std::move(elements));
    }
    case Type::object: {
      OrderedValue::Object members;
      members.reserve(c.size());
      for (std::size_t i = 0; i < c.size(); ++i) {
        auto m = to_json_value(c.member(i));
        if (!m) return m;
        // Members are appended in view order, so repeated keys are kept.
        members.emplace_back(std::string(c.key(i)), std::move(*m));
      }
      return OrderedValue(std::move(members));
    }
  }
  return OrderedValue();
}

base::Result<std::vector<std::string>> read_string_list(ContentView c) {
  return read_tree<std::vector<std::string>>(c);
}
base::Result<bool> read_bool(ContentView c) { return read_tree<bool>(c); }
base::Result<std::vector<ReadTriple>> read_seq_h(ContentView c) {
  return read_tree<std::vector<ReadTriple>>(c);
}
}  // namespace content

base::Result<void> validate(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  // skip_value checks the grammar without building anything or counting depth. end() then refuses
  // anything but whitespace.
  if (auto e = r.skip_value(); !e) return e;
  return r.end();
}

}  // namespace json
