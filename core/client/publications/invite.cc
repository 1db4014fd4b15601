/*
 * Builds the current space's invite link from the anchor addresses this client's store knows.
 * Addresses are gathered in a fixed order: parsed stored addresses, then the anchor host name
 * plain and with ".local", then stored hosts, then the public endpoints; exact repeats after the
 * first are dropped, and invite_link::build validates the result.
 */
#include "core/client/publications/invite.h"

#include <algorithm>
#include <set>

#include "core/client/client.h"
#include "core/client/meta.h"
#include "core/client/publications/publications.h"
#include "core/invite_link/build.h"
#include "core/model/nearby.h"

namespace client {

base::Result<invite_link::InviteLink> own_invite_link(Client& c, std::string code,
                                                      std::int64_t expiry) {
  auto info = space_info(c);
  if (!info) return base::fail(base::Error(std::string(kErrNotJoined)));
  std::vector<std::string> addrs;
  std::optional<std::uint16_t> first_port;
  for (const auto& text : anchor_addrs(c)) {
    // Unparsable stored addresses are skipped; the first that parses sets the port added to bare
    // host names, 50000 in the tests.
    auto ep = parse_socket_addr(text);
    if (!ep) continue;
    if (!first_port) first_port = ep->port();
    addrs.push_back(model::socket_addr_text(*ep));
  }
  const std::string port = ":" + std::to_string(first_port.value_or(kDefaultInvitePort));
  if (auto host = anchor_host(c); host && !host->empty()) {
    addrs.push_back(*host + port);
    addrs.push_back(*host + ".local" + port);
  }
  for (auto& host : anchor_hosts(c)) {
    // Hosts without a colon get that port; one such as "h2:9" keeps its own.
    addrs.push_back(host.find(':') == std::string::npos ? host + port : host);
  }
  for (auto& addr : anchor_public(c)) addrs.push_back(std::move(addr));
  std::set<std::string> seen;
  // Keeps the first occurrence of each address, so the gathering order survives.
  std::erase_if(addrs, [&](const std::string& a) { return !seen.insert(a).second; });
  return invite_link::build(info->name, info->anchor_key, std::move(addrs), std::move(code),
                            expiry);
}

}  // namespace client
