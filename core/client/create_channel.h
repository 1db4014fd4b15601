// The default channels of a space, created once the session first caught up on a connection.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace client {
class Client;

boost::asio::awaitable<void> create_channel_task(std::shared_ptr<Client> c);

}  // namespace client
