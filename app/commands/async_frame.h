// The frame of the table's async rows and the helpers their bodies share.
//
// spawn_async moves the call into a detached task on the application's runtime, which decodes
// the arguments, runs the body and answers once (a body that answers raw bytes does so itself
// through ctx.call.reply; its outcome is then dropped). anchor_request asks the anchor through one of
// a Client's reply slots and waits for the answer; change_settings changes the live settings
// and saves them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/settings.h"
#include "app/commands/table.h"
#include "app/shell/command_call.h"
#include "base/result.h"
#include "base/sync/lock_rank.h"
#include "core/client/client.h"
#include "core/wire/client_msg.h"

namespace lib {
struct AppState;
}

namespace commands {

void spawn_async(const Command& row, shell::CommandCall&& call);

inline constexpr std::chrono::milliseconds kAnchorWait{8000};
inline constexpr std::string_view kAnchorOld = "anchor_old";

using ReplySlot = base::sync::Guarded<std::optional<client::ReplySender>>;

// Sends `msg` and waits for the reply that arrives in `slot`, at most `wait`. Fails with
// `no_cap_text` when the anchor did not announce `cap` (when one is given); "offline" without a
// live session, when the session refuses the message, or when a newer request takes the slot;
// "timeout" past the deadline.
boost::asio::awaitable<base::Result<std::string>> anchor_request(
    client::Client& c, std::optional<std::string_view> cap, ReplySlot& slot, wire::ClientMsg msg,
    std::chrono::milliseconds wait = kAnchorWait, std::string_view no_cap_text = kAnchorOld);

// Changes the live settings under their lock and saves app.json before releasing it; a save
// that fails is not reported (the change stays live). Then the tray's text is refreshed, by
// `refresh_tray` when given (tests), else by the tray itself.
void change_settings(const std::shared_ptr<lib::AppState>& state, const std::function<void(AppSettings&)>& fn,
                     const std::function<void()>& refresh_tray = nullptr);

}  // namespace commands
