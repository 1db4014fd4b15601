/*
 * As written, run_reader completes with success at once, reading nothing and leaving every
 * argument unused.
 */
#include "core/client/reader.h"

namespace client {

boost::asio::awaitable<core::Result<void>> run_reader(wire::RecvStream&, std::shared_ptr<Client>,
                                                      SessionSender, bool&,
                                                      std::shared_ptr<PushFlag>) {
  co_return core::Result<void>();
}

}  // namespace client
