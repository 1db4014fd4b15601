/*
 * Hands InviteInfo's buffered readers, value conversion and diagnostic text to the json record
 * machinery; from_content and visit_content behave identically.
 */
#include "core/model/invite_info.h"

namespace model {

base::Result<InviteInfo> InviteInfo::from_content(json::ContentView c) {
  return json::from_content<InviteInfo>(c);
}
base::Result<InviteInfo> InviteInfo::visit_content(json::ContentView c) {
  return json::from_content<InviteInfo>(c);
}
json::Value InviteInfo::to_value() const { return json::to_value(*this); }
std::string InviteInfo::diag() const { return json::diag_text(*this); }

}  // namespace model
