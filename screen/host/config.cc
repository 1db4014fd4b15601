/*
 * Fills a HostConfig with the share's identity and the starting limits, and leaves timings at its
 * member defaults.
 */
#include "screen/host/config.h"

namespace screen::host {

HostConfig default_config(std::string share_id, base::Bytes token, std::string name) {
  using namespace std::chrono_literals;
  HostConfig c;
  c.share_id = std::move(share_id);
  c.token = std::move(token);
  c.name = std::move(name);
  c.keep_alive = 1s;
  c.idle_timeout = 5s;
  // Port 0 lets the system choose the UDP port, on all IPv4 interfaces.
  c.bind = {boost::asio::ip::make_address_v4("0.0.0.0"), 0};
  c.viewer_limit = 16;
  c.start_kbps = 3000;
  c.min_kbps = 250;
  c.max_kbps = 8000;
  return c;
}

}  // namespace screen::host
