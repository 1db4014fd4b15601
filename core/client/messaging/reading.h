// The message lists of the front-end: a page of a channel, a thread, the activity list, one
// message by id, with the delivery and read receipts of own messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/store/rows.h"

namespace client {
class Client;

using store::MessageView;

// The channel's main timeline, oldest first: numbered messages by `ord`, then own ones not yet
// accepted in writing order (those only without `before`, which excludes rows without `ord`).
base::Result<std::vector<MessageView>> messages(Client& c, std::string_view channel,
                                                std::optional<std::int64_t> before,
                                                std::uint32_t limit);
// The root, then its replies by `n` (unnumbered last), ties by `seq`.
base::Result<std::vector<MessageView>> thread(Client& c, std::string_view root);
// Others' messages that mention the user or "@channel" or reply in the user's threads, newest
// first, deleted ones left out.
base::Result<std::vector<MessageView>> activity(Client& c, std::uint32_t limit);
base::Result<std::optional<MessageView>> message_by_id(Client& c, std::string_view id);
// Channel id -> its recipients other than the user and AI persons.
base::Result<store::ChannelMembers> receipt_audience(Client& c);
// The directory's read_receipts setting; true without a directory. Takes the directory lock.
bool read_receipts_on(Client& c);

}  // namespace client
