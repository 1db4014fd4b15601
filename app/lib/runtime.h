// The application's asynchronous runtime: one io_context for the back-end's tasks (sessions,
// notification forwarders, command bodies), run by 2 to 4 threads and made on first use.
// Blocking work goes to base::sync::run_blocking, never to a pool of its own. It lives until
// the process ends.
#pragma once

#include <boost/asio/io_context.hpp>

namespace lib {

boost::asio::io_context& runtime();

}  // namespace lib
