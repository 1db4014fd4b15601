// A join link for one more device of the own person: the anchor hands out a one-time code bound
// to that person over the live session, and the link carries it with the space's addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/invite_link/invite_link.h"

namespace client {
class Client;

inline constexpr std::string_view kErrLinkNotJoined = "not_joined";
inline constexpr std::string_view kErrAnchorOldPersons = "anchor_old_persons";
inline constexpr std::string_view kErrLinkBuild = "link";
inline constexpr std::string_view kCapPersons = "persons";
inline constexpr std::uint32_t kDeviceLinkTtlMin = 1440;
inline constexpr std::chrono::milliseconds kInviteReplyWait{8000};
inline constexpr std::size_t kMaxLinkPerson = 64;

// Errors in this order: "not_joined", "anchor_old_persons" (a non-admin while the anchor lacks
// "persons"), "offline" (no session, its queue closed, or a newer request took the reply
// slot), "timeout" after `wait`, the anchor's message, "link". Only one request per space
// waits at a time: a newer one ends the older with "offline".
boost::asio::awaitable<base::Result<invite_link::InviteLink>> device_links(
    std::shared_ptr<Client> c, std::uint32_t ttl_min,
    std::chrono::milliseconds wait = kInviteReplyWait);

}  // namespace client
