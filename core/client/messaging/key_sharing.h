// Passing channel keys on: for every channel the user is a member of, the newest key sealed to
// each recipient device that does not hold it yet, posted as one `key.share` event.
#pragma once

#include <string_view>

#include "base/result.h"

namespace client {
class Client;

// Devices of persons absent from the directory or no longer active get no copy. Nothing
// happens without a cached directory. Takes the locks itself; the caller holds none.
base::Result<void> share_channel_keys(Client& c);

}  // namespace client
