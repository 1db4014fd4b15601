// How an incoming ring stops without an answer on this device: nobody answered in time, or
// another device of the same person did.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"

namespace call {

// After the ring-in wait: still ringing for `msg`, the message is never rung again, a preview's
// helper opened meanwhile is stopped and the state goes idle as "missed". Otherwise nothing.
boost::asio::awaitable<void> incoming_timeout(shell::AppHandle app, std::string msg);

// Whatever the phase: the media helper stopped, the state idle as "answered_elsewhere".
boost::asio::awaitable<void> answered_elsewhere(shell::AppHandle app);

}  // namespace call
