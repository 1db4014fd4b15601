// The start of every joined space's session and the forwarding of its notifications.
//
// start_sessions runs once from the setup hook on the main thread and waits on nothing: it
// hands the sessions their executor, wakes every open space, and without a joined space starts
// the pending one (so that a join can pair over the LAN). wake_space claims a space once per
// stay in AppState.woken; the join command calls it too, from another thread.
#pragma once

#include <memory>
#include <string>

#include "app/shell/app_handle.h"

namespace lib {

struct AppState;

void start_sessions(const shell::AppHandle& app, const std::shared_ptr<AppState>& state);

// Claims `space`; an open space gets its session and one forwarder. A second call while the id
// stays claimed does nothing. The subscription comes before the session's start, so that the
// first connection state and a catch-up's messages reach the page.
void wake_space(const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                const std::string& space);

}  // namespace lib
