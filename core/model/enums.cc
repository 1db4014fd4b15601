/*
 * Writes each enumeration as its name value. Reads AiMode and ChannelType from a value tree, and
 * Role and EventKind from buffered content, all through one helper over the enum's json::Kind
 * reader.
 */
#include "core/model/enums.h"

#include "base/json/record.h"

namespace model {
namespace {

// Reads into a zero-initialised value and turns a failed read into the Result's error, so callers
// get either the value or the reader's error.
template <class E, class View>
base::Result<E> read_tree(View v) {
  E out{};
  if (auto e = json::Kind<E>::read(v, out); !e) return base::fail(std::move(e).error());
  return out;
}

}  // namespace

json::Value to_value(Role r) { return json::Kind<Role>::to_value(r); }
json::Value to_value(AiMode m) { return json::Kind<AiMode>::to_value(m); }
json::Value to_value(ChannelType t) { return json::Kind<ChannelType>::to_value(t); }

base::Result<AiMode> ai_mode_from_value(const json::Value& v) {
  return read_tree<AiMode>(json::ValueView(v));
}
base::Result<ChannelType> channel_type_from_value(const json::Value& v) {
  return read_tree<ChannelType>(json::ValueView(v));
}
base::Result<Role> role_from_content_tag(json::ContentView c) { return read_tree<Role>(c); }
base::Result<EventKind> event_kind_from_content_tag(json::ContentView c) {
  return read_tree<EventKind>(c);
}

}  // namespace model
