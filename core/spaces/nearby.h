// The nearby anchors of every open space merged into one list, and the look-ups the join and
// company-creation dialogs make in it and in the joined spaces. Memory and metadata reads only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/client/publications/nearby.h"
#include "core/spaces/registry.h"

namespace spaces {

// Open spaces in registry order, then the pending one; anchors already joined and repeated
// ids left out (the first space's entry stays).
std::vector<client::NearbySpace> nearby_entries(const SpaceRegistry& reg);
// What the front-end may show: named, not private.
std::vector<client::NearbySpace> nearby(const SpaceRegistry& reg);
// The addresses of every entry matching `name` by name hash, else by trimmed lower-cased name,
// host or id; private entries included.
std::vector<boost::asio::ip::udp::endpoint> addrs_by_name(const SpaceRegistry& reg,
                                                          std::string_view name);

struct Similar {
  std::vector<client::NearbySpace> nearby;
  std::vector<std::pair<std::string, std::string>> mine;  // (registry id, space name)
};
Similar similar(const SpaceRegistry& reg, std::string_view name);

// Whether `key` is the anchor key of an open space, ignoring ASCII case.
bool anchor_joined(const SpaceRegistry& reg, std::string_view key);
// Whether an open space is named `name`, ignoring ASCII case.
bool name_in_use(const SpaceRegistry& reg, std::string_view name);

}  // namespace spaces
