// The shell's loopback test mode (builds with test hooks only): with
// VOKRA_TEST_HTTP=127.0.0.1:<port> (0 for any free port) the page and the command bridge are
// served over plain HTTP on that address, so a browser driven by a test (or a benchmark, or
// curl) is the page. The port and a random 64-hex token go to the file VOKRA_TEST_HTTP_INFO
// (mode 0600) as {"port":P,"token":"T"}.
//
// Every request needs the token, as "Authorization: Bearer T" or as the cookie that
// "GET /?token=T" sets (303 to "/"); else 401. "Host" must be 127.0.0.1:P and an "Origin", when
// sent, http://127.0.0.1:P; else 403: a page of another site, or one reached through a name
// that resolves to the loopback, gets nowhere.
//
// Routes: GET /<path> the page's assets (HTML with the page's policy, 'self' added to
// connect-src); POST /ipc/<command> and /ipc/__shell/<op> the bridge; GET /thumb/<path> 404;
// GET /events every emitted event as server-sent events, in emit order; GET /__test/state,
// POST /__test/emit {name, payload}, POST /__test/window/<label>/close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/result.h"

namespace shell::test_http {

// The answer of one command: the HTTP status, the body's content type and the body. May be
// called on any thread.
using Done = std::function<void(int status, std::string content_type, std::string body)>;
// Runs the command `name` (a bridge command, "__shell/<op>" or "__test/<op>") with the body
// `body` for the page; called on the server's threads.
using Command = std::function<void(std::string name, std::string body, Done done)>;

inline constexpr int kExitBadAddress = 101;

// The port VOKRA_TEST_HTTP asks for; nothing when unset; an error for any address other than
// 127.0.0.1:<port>.
base::Result<std::optional<std::uint16_t>> requested_port();

class Server {
 public:
  // Listens on 127.0.0.1:`port` with the io_context's threads and writes the info file.
  static base::Result<std::shared_ptr<Server>> start(boost::asio::io_context& io, std::uint16_t port,
                                                     Command command);
  virtual ~Server() = default;

  virtual std::uint16_t port() const = 0;
  virtual const std::string& token() const = 0;
  // The event to every open /events stream; events published by one thread keep its order.
  virtual void publish(const std::string& name, const std::string& json_text) = 0;
  // Stops listening and ends every connection; commands still running answer into nothing.
  virtual void stop() = 0;
};

// The page's policy as served over HTTP: the same, with the server itself ('self') admitted
// for fetches.
std::string http_policy();

}  // namespace shell::test_http
