// invites: the open invitation codes of a space as the anchor lists them, after cancelling one
// when `cancel` names its slot. An anchor without the "invites" capability answers
// {"ok":false,"items":[]}, which is no error; "offline" and "timeout" are.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/async_frame.h"
#include "app/commands/table.h"
#include "core/client/client.h"

namespace commands {

inline constexpr std::string_view kCapInvites = "invites";

// {"ok":true,"items":[...]}, each item slot, name, role, person, expires, attempts.
boost::asio::awaitable<Outcome> list_invites(client::Client& c, std::optional<std::string> cancel,
                                             std::chrono::milliseconds wait = kAnchorWait);

}  // namespace commands
