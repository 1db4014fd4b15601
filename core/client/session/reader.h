// The receiving half of a live anchor session: reads the anchor's messages from the control
// stream one at a time and hands each to the store, the Client and the front-end before the
// next frame is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/sync/lock_rank.h"
#include "core/client/client.h"
#include "core/wire/stream.h"

namespace client {

// Shared by the reader and the writer of one connection: set while a push waits for its
// push_ack. Created false for every connection.
using PushFlag = base::sync::Guarded<bool>;
inline std::shared_ptr<PushFlag> new_push_flag() {
  return std::make_shared<PushFlag>(base::sync::Rank::leaf, false);
}

// The anchor's clock minus ours from a pong: `anchor` less the middle of the round trip
// (`t` sent, `now` received). Nothing when the result does not fit 64 bits; the caller then
// keeps the offset it had.
std::optional<std::int64_t> clock_offset_from_pong(std::int64_t t, std::int64_t anchor,
                                                   std::int64_t now);

// Replies reach the waiting command as: invite_code and invites, the message's JSON (without
// "op"); error, a failure with the anchor's text; rename_ai_result and remove_person_result, an
// empty text on success or a failure with the anchor's text.
//
// Runs until the anchor ends the stream between frames (success) or the first error: a frame
// error, a store error or an error of the operation a message calls. `out` receives the
// acknowledgements for the writer; `default_channels_pending` is the session's flag, cleared
// here when a caught_up starts the default-channels task.
boost::asio::awaitable<base::Result<void>> run_reader(wire::RecvStream& in,
                                                      std::shared_ptr<Client> c,
                                                      SessionSender out,
                                                      bool& default_channels_pending,
                                                      std::shared_ptr<PushFlag> push_in_flight);

}  // namespace client
