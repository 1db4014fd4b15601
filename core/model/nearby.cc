/*
 * Writes a heard anchor as one JSON object, its addresses as socket texts. Also filters a list of
 * anchors down to those that may share a given name.
 */
#include "core/model/nearby.h"

#include "base/json/writer.h"
#include "core/model/names.h"

namespace model {

std::string socket_addr_text(const boost::asio::ip::udp::endpoint& ep) {
  const auto ip = ep.address();
  // IPv6 addresses are bracketed so the port's colon stays distinct, as in [::1]:47810.
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(ep.port());
}

void NearbySpace::serialize(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("name");
  w.string(name);
  w.key("host");
  w.string(host);
  w.key("space");
  w.string(space);
  w.key("addrs");
  w.begin_array();
  for (const auto& ep : addrs) w.string(socket_addr_text(ep));
  w.end_array();
  w.key("name_hash");
  w.string(name_hash);
  w.key("private");
  w.boolean(is_private);
  w.end_object();
}

std::string NearbySpace::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

void retain_close_names(std::vector<NearbySpace>& entries, std::string_view name,
                        std::string_view hash) {
  std::erase_if(entries, [&](const NearbySpace& e) {
    // An equal hash keeps an entry even when its name is empty. An empty name is never compared.
    return !(e.name_hash == hash || (!e.name.empty() && names_close(e.name, name)));
  });
}

}  // namespace model
