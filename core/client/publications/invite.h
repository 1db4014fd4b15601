// The invite link of the current space, from what its store knows of the anchor.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "core/invite_link/invite_link.h"

namespace client {
class Client;

inline constexpr std::uint16_t kDefaultInvitePort = 47810;

// A link without person: the stored anchor addresses, the last host name (plain and ".local")
// on the first stored port, the stored hosts, the public endpoints; exact repeats dropped.
// "no unido" without a space record; "enlace" when the link does not validate.
base::Result<invite_link::InviteLink> own_invite_link(Client& c, std::string code,
                                                      std::int64_t expiry);

}  // namespace client
