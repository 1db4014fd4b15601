// Host-name resolution under a time limit, for the relay connection and the STUN servers.
//
// getaddrinfo runs on a process-wide pool of 8 threads, raced with a timer; an answer that comes
// after the limit is dropped. Asio's own resolver runs every lookup on one thread, so one hung
// name would use up the others' limits.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace resolve {

namespace asio = boost::asio;

inline constexpr std::string_view kErrTimeout = "tiempo agotado";

// The addresses of `host` (an IP literal, IPv6 without brackets, or a name), in the resolver's
// order. Errors: getaddrinfo's text, or "tiempo agotado" at the limit.
asio::awaitable<base::Result<std::vector<asio::ip::address>>> lookup(
    std::string host, std::chrono::steady_clock::duration limit);

}  // namespace resolve
