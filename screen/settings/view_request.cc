/*
 * Fills a ViewRequest with the given addresses, device, share and token; every other field keeps
 * its default from the struct.
 */
#include "screen/settings/view_request.h"

namespace screen {

ViewRequest relay_request(std::vector<udp::endpoint> addrs, const std::string& device,
                          const std::string& share, const std::string& token) {
  ViewRequest r;
  r.addrs = std::move(addrs);
  r.device = device;
  r.share = share;
  r.token = token;
  return r;
}

}  // namespace screen
