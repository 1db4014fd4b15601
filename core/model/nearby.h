// An anchor heard on the local network, as the nearby and similar-company lists show it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace model {

struct NearbySpace {
  std::string id;  // the announced service name
  std::string name;
  std::string host;
  std::string space;
  std::vector<boost::asio::ip::udp::endpoint> addrs;
  std::string name_hash;
  bool is_private = false;

  // {"id","name","host","space","addrs","name_hash","private"}, addresses as socket texts.
  void serialize(std::string& out) const;
  std::string serialize() const;
  bool operator==(const NearbySpace&) const = default;
};

// "a.b.c.d:P" or "[v6]:P".
std::string socket_addr_text(const boost::asio::ip::udp::endpoint& ep);

// Keeps, in order, the entries announcing `hash` or with a non-empty name close to `name`.
void retain_close_names(std::vector<NearbySpace>& entries, std::string_view name,
                        std::string_view hash);

}  // namespace model
