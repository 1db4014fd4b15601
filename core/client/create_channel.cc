/*
 * create_channel_task completes at once and does no work.
 */
#include "core/client/create_channel.h"

namespace client {

boost::asio::awaitable<void> create_channel_task(std::shared_ptr<Client>) { co_return; }

}  // namespace client
