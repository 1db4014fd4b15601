// What a change of a call message means to this device: it rings, a desktop notice says a call
// runs, the running call follows its new door's message or ends with its message, or the
// front-end only refreshes its call list ("call_msg").
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"
#include "core/model/call.h"

namespace client {
class Client;
namespace ui {
struct Call;
}
}  // namespace client

namespace call {

inline constexpr const char* kEventCallMsg = "call_msg";
inline constexpr const char* kBusyLine = "llamada: entrante mientras estoy en otra; no suena";

// One call notification of space `space`: message `msg` of `person` in `channel` carries `call`;
// `mine` when this device wrote it, `recent` when it changed less than two minutes ago. The tasks
// it starts (an answer elsewhere, an end, the ring's timeout) run on the caller's executor.
boost::asio::awaitable<void> on_incoming(shell::AppHandle app, std::string space, std::string channel,
                                         std::string msg, std::string person, model::Call call, bool mine,
                                         bool recent);

// The forwarder's hook: one notification handed to on_incoming.
boost::asio::awaitable<void> on_call_notification(shell::AppHandle app, std::string space, client::ui::Call note);

// Rings for `msg` from idle: the whole state replaced with "ringing_in", the "ring" notice, the
// main window brought up, "call" emitted and the ring's timeout started. A call, preview or ring
// that took the state since the caller looked is left alone (only the busy line is logged).
boost::asio::awaitable<void> ring(shell::AppHandle app, std::shared_ptr<client::Client> client, std::string space,
                                  std::string channel, std::string msg, std::string person, model::Call call);

}  // namespace call
