/*
 * Builds Content from an OrderedValue read from a Reader, from bytes or from text, and passes any
 * parse error through unchanged.
 */
#include "core/json/content.h"

namespace json {

core::Result<Content> Content::read(Reader& r) {
  auto v = OrderedValue::read(r);
  if (!v) return core::fail(std::move(v).error());
  return Content(std::move(*v));
}

core::Result<Content> Content::from_slice(std::span<const std::uint8_t> bytes) {
  auto v = OrderedValue::from_slice(bytes);
  if (!v) return core::fail(std::move(v).error());
  return Content(std::move(*v));
}

core::Result<Content> Content::from_str(std::string_view text) {
  // The text's characters are viewed as bytes in place, with no copy.
  return from_slice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace json
