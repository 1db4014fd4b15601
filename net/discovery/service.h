// The DNS-SD service that anchors announce and the browser reads: its type and the forms of
// the properties and addresses that the browser reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace lan {

inline constexpr std::string_view kServiceType = "_vokra._udp.local.";

// Whether the browser accepts `type`: it ends in "._udp.local." or "._tcp.local.".
bool valid_service_type(std::string_view type);

// TXT strings to properties: "k=v" gives k → v, "k" gives k → ""; a value that is not valid
// UTF-8 becomes ""; of a repeated key the last occurrence wins; empty strings and empty keys
// are skipped.
std::map<std::string, std::string> props_from_txt(const std::vector<std::string>& txt);

// The reported form of announced addresses: fe80::/10 dropped, IPv4 before IPv6, each ascending
// by value, duplicates removed, each with `port`; IPv6 with flow label 0 and scope 0.
std::vector<boost::asio::ip::udp::endpoint> service_addrs(
    const std::vector<boost::asio::ip::address>& addrs, std::uint16_t port);

}  // namespace lan
