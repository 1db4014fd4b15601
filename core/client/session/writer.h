// The sending half of a live anchor session: the only writer of the control stream once the
// session is set up. It uploads the owed attachment files, each on a stream of its own, then
// pushes own events in batches, and in between sends what the outgoing queue holds and a ping
// every 20 seconds.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/client/client.h"
#include "core/client/session/reader.h"
#include "core/wire/stream.h"

namespace client {

inline constexpr std::size_t kPushBatch = 200;
inline constexpr std::chrono::seconds kPingPeriod{20};

// Both directions of a stream opened on the session's connection.
struct BiStream {
  std::unique_ptr<wire::SendStream> send;
  std::unique_ptr<wire::RecvStream> recv;
};

// What the writer needs of the connection: a new bidirectional stream for each upload.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual boost::asio::awaitable<base::Result<BiStream>> open_bi() = 0;
};

// Runs until the outgoing queue is closed and empty (success) or the first error. Closes the
// queue when it returns, so that later acknowledgements are dropped. The executor must run one
// handler at a time; on a strand of the blocking pool (as the session runs it) the store and
// file steps run in place, elsewhere on the pool.
boost::asio::awaitable<base::Result<void>> run_writer(std::shared_ptr<PushFlag> push_in_flight,
                                                      std::shared_ptr<Client> c,
                                                      std::shared_ptr<StreamOpener> conn,
                                                      wire::SendStream& control,
                                                      SessionSender queue);

// The task body: run_writer, its error logged at debug level, then everything released.
boost::asio::awaitable<void> writer_task(std::shared_ptr<PushFlag> push_in_flight,
                                         std::shared_ptr<Client> c,
                                         std::shared_ptr<StreamOpener> conn,
                                         std::unique_ptr<wire::SendStream> control,
                                         SessionSender queue);

}  // namespace client
