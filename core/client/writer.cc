/*
 * writer_task keeps ownership of the control stream for the whole call and passes run_writer a
 * reference to it, along with the shared push flag, client, stream opener and session queue.
 * run_writer closes the queue when there is one and completes with success.
 */
#include "core/client/writer.h"

namespace client {

boost::asio::awaitable<core::Result<void>> run_writer(std::shared_ptr<PushFlag>,
                                                      std::shared_ptr<Client>,
                                                      std::shared_ptr<StreamOpener>,
                                                      wire::SendStream&, SessionSender queue) {
  if (queue) queue->close();
  co_return core::Result<void>();
}

boost::asio::awaitable<void> writer_task(std::shared_ptr<PushFlag> push_in_flight,
                                         std::shared_ptr<Client> c,
                                         std::shared_ptr<StreamOpener> conn,
                                         std::unique_ptr<wire::SendStream> control,
                                         SessionSender queue) {
  co_await run_writer(std::move(push_in_flight), std::move(c), std::move(conn), *control,
                      std::move(queue));
}

}  // namespace client
