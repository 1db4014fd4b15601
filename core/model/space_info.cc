/*
 * Every reader and writer of SpaceInfo forwards to the shared JSON templates, which work from the
 * field list declared with the type.
 */
#include "core/model/space_info.h"

namespace model {

base::Result<SpaceInfo> SpaceInfo::from_str(std::string_view text) {
  return json::from_str<SpaceInfo>(text);
}
base::Result<SpaceInfo> SpaceInfo::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<SpaceInfo>(bytes);
}
base::Result<SpaceInfo> SpaceInfo::from_value(const json::Value& v) {
  return json::from_value<SpaceInfo>(v);
}
base::Result<SpaceInfo> SpaceInfo::from_content(json::ContentView c) {
  return json::from_content<SpaceInfo>(c);
}
// Reads the record at the reader's current position, as the tests do inside an outer array.
base::Result<SpaceInfo> SpaceInfo::visit_str(json::Reader& r) { return json::visit<SpaceInfo>(r); }

std::string SpaceInfo::serialize() const { return json::serialize(*this); }
json::Value SpaceInfo::to_value() const { return json::to_value(*this); }
std::string SpaceInfo::diag() const { return json::diag_text(*this); }

}  // namespace model
