/*
 * Gives plain function entry points over the Kind readers. The streaming forms read from a Reader,
 * and the tree forms go through read_tree with a ValueView or a ContentView. validate checks bytes
 * by skipping one JSON value and then asking the reader to end.
 */
#include "core/json/readers.h"

#include "core/json/kind.h"

namespace json {

core::Result<OrderedValue> read_retained_value(Reader& r) { return OrderedValue::read(r); }

core::Result<std::vector<std::string>> read_seq_c(Reader& r) {
  std::vector<std::string> out;
  // Elements are appended to out, and the first element error is returned in place of the list.
  if (auto e = ListKind<Kind<std::string>>::read_elements(r, out); !e) {
    return core::fail(std::move(e).error());
  }
  return out;
}

// read_seq_d reads exactly as read_seq_c does.
core::Result<std::vector<std::string>> read_seq_d(Reader& r) { return read_seq_c(r); }

namespace {

template <class T, class View>
core::Result<T> read_tree(View v) {
  // out is value-initialized, so Kind<T>::read fills in a known starting value.
  T out{};
  if (auto e = Kind<T>::read(v, out); !e) return core::fail(std::move(e).error());
  return out;
}

}  // namespace

namespace value {
core::Result<std::vector<std::string>> read_text_list(ValueView v) {
  return read_tree<std::vector<std::string>>(v);
}
}  // namespace value

namespace content {
core::Result<std::vector<std::string>> read_string_list(ContentView c) {
  return read_tree<std::vector<std::string>>(c);
}
core::Result<bool> read_bool(ContentView c) { return read_tree<bool>(c); }
core::Result<std::vector<ReadTriple>> read_seq_h(ContentView c) {
  return read_tree<std::vector<ReadTriple>>(c);
}
}  // namespace content

core::Result<void> validate(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  if (auto e = r.skip_value(); !e) return e;
  // After one value is skipped, r.end() decides whether what follows it is accepted.
  return r.end();
}

}  // namespace json
