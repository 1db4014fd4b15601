// The tasks of a running share on the application's runtime, its "screen" event, and its end.
//
// finish_share is the one way a share ends, whoever ends it (the stop command, the pump when
// the helper stops, leaving the space, quitting): it takes the record out of the slot first,
// so that a second end at the same time finds the slot empty and does nothing.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/call/helper.h"
#include "app/screen/screen_log.h"
#include "app/screen/share.h"
#include "app/shell/app_handle.h"
#include "screen/host/host.h"

namespace screen {


// The slot's view as the "screen" event; a failed emit is ignored.
void emit_state(const shell::AppHandle& app, ShareSlot& slot = ShareSlot::get());

// Until the host's event queue closes: viewers joining or leaving emit "screen", a refused one
// is logged, key-frame and bitrate requests go to the helper.
boost::asio::awaitable<void> host_events(shell::AppHandle app, host::HostEvents events,
                                         std::shared_ptr<call::InputHolder> input);

// Every few seconds while the host serves: permissions checked again, then "screen".
boost::asio::awaitable<void> refresh(shell::AppHandle app, std::shared_ptr<ShareHost> host);

// Ends the running share if there is one: viewers told, the helper asked to stop and waited
// for (killed after about 2 s), the message marked ended when its space is still open, the
// share bar closed, "screen" emitted. Never fails.
boost::asio::awaitable<void> finish_share(shell::AppHandle app, ShareSlot& slot = ShareSlot::get());

}  // namespace screen
