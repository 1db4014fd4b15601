// Resolving anchor host names to IPv4 socket addresses ("a.b.c.d:port").
//
// Each look-up runs the system resolver (getaddrinfo) on a pool of its own, so that slow names
// never queue behind each other, raced against a 2-second limit; a late answer is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace client {

inline constexpr std::string_view kDefaultAnchorPort = ":47810";
inline constexpr std::chrono::seconds kResolveLimit{2};

// A blocking look-up of "host:port" giving IPv4 "a.b.c.d:port" texts in the resolver's order.
using HostResolver = std::function<std::vector<std::string>(const std::string& host,
                                                            const std::string& port)>;
// The system resolver (getaddrinfo, IPv4, UDP: one entry per address).
std::vector<std::string> system_resolve(const std::string& host, const std::string& port);
// Replaces the resolver (tests); an empty function restores the system one.
void set_host_resolver(HostResolver r);

// One text: ":47810" is appended when it holds no ":". An error or the limit gives an empty
// list. An exception of the resolver propagates (a failed task).
boost::asio::awaitable<std::vector<std::string>> resolve_anchor_host(std::string text);

// Every text at the same time; one entry per look-up that returned, in the texts' order.
boost::asio::awaitable<std::vector<std::vector<std::string>>> resolve_anchor_hosts(
    std::vector<std::string> texts);

}  // namespace client
