// join: makes this device a member of an existing space. The anchor is reached through a pasted
// invitation (its addresses and key), or through what the user typed or picked: a nearby
// anchor's id, a host name or address with or without a port, or a company name as the anchors
// on the local network announce it. Answers {"space","me"}; errors are lib::error_code's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/table.h"

namespace commands {

inline constexpr std::uint16_t kDefaultAnchorPort = 47810;
inline constexpr std::chrono::seconds kJoinLookupLimit{4};

// The host-and-port texts a typed entry may name, in the order they are looked up: the text as
// it stands when it has a port, else with the default port, and, for a bare single label, the
// same on the local network (".local"). A text with a blank is a company name: none.
std::vector<std::string> join_name_candidates(std::string_view text);

// The anchor host texts worth keeping for a space whose anchor listens on `port`: those that
// end in ":<port>", each repeat of the text just before it dropped.
std::vector<std::string> keep_anchor_hosts(const std::vector<std::string>& hosts, std::uint16_t port);

boost::asio::awaitable<Outcome> body_join(CallContext& ctx, const Args& args);

}  // namespace commands
