/*
 * Defines the members of the four channel records by forwarding to the json templates.
 * ChannelState alone has text entry points, for its stored cell. The event and key-share bodies
 * convert only to and from json::Value, which is how they are read from an event body and written
 * for signing.
 */
#include "core/model/channel.h"

namespace model {

base::Result<ChannelState> ChannelState::from_str(std::string_view text) {
  return json::from_str<ChannelState>(text);
}
base::Result<ChannelState> ChannelState::visit_str(json::Reader& r) {
  return json::visit<ChannelState>(r);
}
std::string ChannelState::serialize() const { return json::serialize(*this); }
std::string ChannelState::diag() const { return json::diag_text(*this); }

base::Result<ChannelCreate> ChannelCreate::from_value(const json::Value& v) {
  return json::from_value<ChannelCreate>(v);
}
// Builds a value tree. The tests show that its writing has keys in byte order, whatever order
// json_fields declares.
json::Value ChannelCreate::to_value() const { return json::to_value(*this); }
std::string ChannelCreate::diag() const { return json::diag_text(*this); }

base::Result<ChannelUpdate> ChannelUpdate::from_value(const json::Value& v) {
  return json::from_value<ChannelUpdate>(v);
}
json::Value ChannelUpdate::to_value() const { return json::to_value(*this); }
std::string ChannelUpdate::diag() const { return json::diag_text(*this); }

base::Result<ChannelMembers> ChannelMembers::from_value(const json::Value& v) {
  return json::from_value<ChannelMembers>(v);
}
json::Value ChannelMembers::to_value() const { return json::to_value(*this); }
std::string ChannelMembers::diag() const { return json::diag_text(*this); }

base::Result<KeyShare> KeyShare::from_value(const json::Value& v) {
  return json::from_value<KeyShare>(v);
}
json::Value KeyShare::to_value() const { return json::to_value(*this); }
std::string KeyShare::diag() const { return json::diag_text(*this); }

}  // namespace model
