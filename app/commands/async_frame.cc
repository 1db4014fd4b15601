/*
 * Runs the table's async rows as detached coroutines on the application's runtime, with two
 * helpers their bodies share. run decodes the arguments, refuses a row without a body or a call
 * without application state, awaits the body and answers once unless the body answered itself.
 * anchor_request checks the capability, takes the reply slot, sends, and waits. change_settings
 * applies and saves a change under the settings lock, then refreshes the tray after releasing it.
 */
#include "app/commands/async_frame.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/lib/app_state.h"
#include "app/lib/runtime.h"
#include "app/lib/tray.h"
#include "app/shell/app_handle.h"
#include "core/client/reply_wait.h"
#include "core/client/session_queue.h"

namespace commands {
namespace {

boost::asio::awaitable<void> run(const Command* row, shell::CommandCall call) {
  // state is null when the call carries no application. That is checked only after decoding, so
  // argument errors are still answered.
  CallContext ctx{call.app ? call.app->state() : nullptr, call};
  const Args args(call.name, call.args);
  if (auto e = decode_args(*row, args)) {
    call.reply.err(std::move(*e));
    co_return;
  }
  if (row->async == nullptr || ctx.state == nullptr) {
    call.reply.err(std::string(kNotAvailable));
    co_return;
  }
  Outcome out = co_await row->async(ctx, args);
  // A body that answered raw bytes itself has nothing left to say.
  if (call.reply.answered()) co_return;
  if (out) call.reply.ok(std::move(*out));
  else call.reply.err(std::move(out).error());
}

base::Error offline() { return base::Error(std::string(client::kErrOffline)); }

}  // namespace

void spawn_async(const Command& row, shell::CommandCall&& call) {
  // The task keeps a pointer to row, so the row must outlive the call's task.
  boost::asio::co_spawn(lib::runtime(), run(&row, std::move(call)), boost::asio::detached);
}

boost::asio::awaitable<base::Result<std::string>> anchor_request(client::Client& c,
                                                                 std::optional<std::string_view> cap,
                                                                 ReplySlot& slot, wire::ClientMsg msg,
                                                                 std::chrono::milliseconds wait,
                                                                 std::string_view no_cap_text) {
  if (cap && !client::anchor_has_cap(c, *cap)) co_return base::fail(base::Error(std::string(no_cap_text)));
  auto sender = client::session_sender(c);
  if (!sender) co_return base::fail(offline());
  auto w = std::make_shared<client::InviteWait>();
  // The slot is taken before sending, so a reply that comes right after try_send finds this wait.
  client::take_reply_slot(slot, w);
  if (!client::try_send(*sender, std::move(msg))) co_return base::fail(offline());
  // The sender is released before the wait, so this coroutine does not keep it for up to `wait`.
  sender.reset();
  co_return co_await client::await_reply(*w, wait);
}

void change_settings(const std::shared_ptr<lib::AppState>& state, const std::function<void(AppSettings&)>& fn,
                     const std::function<void()>& refresh_tray) {
  // The change and its save happen under one lock, so concurrent changes are saved in the order
  // they were applied.
  state->settings.with([&](AppSettings& s) {
    fn(s);
    (void)save_settings(state->data_dir, s);
  });
  // Runs after the settings lock has been released.
  if (refresh_tray) refresh_tray();
  else lib::update_tray_unread(state);
}

}  // namespace commands
