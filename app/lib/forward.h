// The notification forwarder of one space: each of the Client's notifications, after what the
// back-end does with it (an incoming call, a desktop notification, the tray's count), goes to
// the page as the event "vokra" with the member "space".
//
// Notifications are handled strictly one at a time, in broadcast order, each one's side effects
// finished before its event. A forwarder that fell behind the broadcast goes on as if it had
// heard "channels" (the page then reloads the space) and then with the oldest notification
// still kept. It ends when the Client is gone.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"
#include "base/sync/broadcast.h"
#include "core/client/ui_event.h"

namespace lib {

// Where "call" notifications go; the call control sets it. Until then they ring nowhere. The
// forwarder waits for it before the page hears of the notification.
using CallHook = std::function<boost::asio::awaitable<void>(shell::AppHandle app, std::string space,
                                                           client::ui::Call call)>;
void set_call_hook(CallHook hook);

// Off, forwarders leave the tray's count alone: the baseline of the forwarding benchmark.
void set_forward_tray_updates(bool on);

boost::asio::awaitable<void> forward_events(shell::AppHandle app, base::sync::Receiver<client::UiEvent> events,
                                            std::string space);

// The payload of "vokra": the notification's JSON object with "space", members in byte order;
// {"space":…} alone when the notification cannot be written.
std::string vokra_payload(const client::UiEvent& ev, const std::string& space);

}  // namespace lib
