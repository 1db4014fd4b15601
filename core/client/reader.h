// The receiving half of a live anchor session: reads the anchor's messages from the control
// stream one at a time and hands each to the store, the Client and the front-end before the
// next frame is read.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.h"
#include "core/client/client.h"
#include "core/sync/lock_rank.h"
#include "core/wire/stream.h"

namespace client {

// Shared by the reader and the writer of one connection: set while a push waits for its
// push_ack. Created false for every connection.
using PushFlag = core::sync::Guarded<bool>;
inline std::shared_ptr<PushFlag> new_push_flag() {
  return std::make_shared<PushFlag>(core::sync::Rank::leaf, false);
}

// Runs until the anchor ends the stream between frames (success) or the first error: a frame
// error, a store error or an error of the operation a message calls. `out` receives the
// acknowledgements for the writer; `default_channels_pending` is the session's flag, cleared
// here when a caught_up starts the default-channels task.
boost::asio::awaitable<core::Result<void>> run_reader(wire::RecvStream& in,
                                                      std::shared_ptr<Client> c,
                                                      SessionSender out,
                                                      bool& default_channels_pending,
                                                      std::shared_ptr<PushFlag> push_in_flight);

}  // namespace client
