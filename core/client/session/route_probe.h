// While a session runs over an overlay or public address, every probe interval (30 s) this task
// looks for the same anchor on a strictly better route; once one answers with the anchor's key
// it closes that connection ("probe") and the session's ("better route"), so that the session's
// next cycle moves over. It never touches the store or the connection state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/client/client.h"
#include "net/quic/connection.h"

namespace client {

inline constexpr std::string_view kCloseProbe = "probe";
inline constexpr std::string_view kCloseBetterRoute = "better route";

// The name of a route in log lines: Lan, Tailscale, Public.
std::string_view route_log_name(AnchorRoute r);

boost::asio::awaitable<void> probe_routes(std::optional<std::string> anchor_key,
                                          std::shared_ptr<Client> c,
                                          std::shared_ptr<quic::Connection> session,
                                          AnchorRoute route);

}  // namespace client
