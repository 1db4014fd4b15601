// What the LAN browser reports: an announcer resolved (`Found`) or not resolved for too long
// (`Gone`). Keyed by the announcer's "id" property.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace lan {

struct Found {
  std::string id;
  // Announced addresses with the service's port: IPv4 before IPv6, each ascending, no
  // duplicates, no fe80::/10; IPv6 with flow label 0 and scope 0.
  std::vector<boost::asio::ip::udp::endpoint> addrs;
  std::map<std::string, std::string> props;
  bool operator==(const Found&) const = default;
};

struct Gone {
  std::string id;
  bool operator==(const Gone&) const = default;
};

using LanEvent = std::variant<Found, Gone>;

}  // namespace lan
