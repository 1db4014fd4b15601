// The screen_view row: the command's arguments handed to screen::view.
#include "app/commands/bodies.h"
#include "app/screen/view.h"

namespace commands {

// All five arguments are read before any is checked, and the first failure in the order space,
// msg, title, ui, force is the one returned; ui is taken as any JSON value.
boost::asio::awaitable<Outcome> body_screen_view(CallContext& ctx, const Args& args) {
  auto space = args.required<std::string>("space");
  auto msg = args.required<std::string>("msg");
  auto title = args.required<std::string>("title");
  auto ui = args.any("ui");
  auto force = args.required<bool>("force");
  if (!space) co_return std::unexpected(std::move(space).error());
  if (!msg) co_return std::unexpected(std::move(msg).error());
  if (!title) co_return std::unexpected(std::move(title).error());
  if (!ui) co_return std::unexpected(std::move(ui).error());
  if (!force) co_return std::unexpected(std::move(force).error());
  auto viewing = screen::view_share(*ctx.state, std::move(*space), std::move(*msg), std::move(*title), std::move(*ui), *force);
  // The view's answer comes back as a JSON value, sent as its text.
  auto answer = co_await std::move(viewing);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return answer->to_string();
}

}  // namespace commands
