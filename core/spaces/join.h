// Joining a space: the pending space's store is paired with the space's anchor and, once the
// anchor has accepted this device, listed in the registry and in spaces.json. Starting the new
// space's session is the caller's business.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "core/client/meta.h"
#include "core/spaces/registry.h"

namespace spaces {

struct Joined {
  std::string space;
  client::Membership identity;
};

// Joins run one at a time. A failed pairing, or one that reached a space already listed
// ("already_member"), leaves the pending space for the next join. Errors: the pending space's
// open error, the pairing's errors, "already_member", "alta", the save's error (the space then
// stays listed in memory).
boost::asio::awaitable<base::Result<Joined>> join(
    SpaceRegistry& reg, std::vector<boost::asio::ip::udp::endpoint> candidates, std::string code,
    std::string person_name, std::optional<std::string> anchor_key);

}  // namespace spaces
