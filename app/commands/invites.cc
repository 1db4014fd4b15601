/*
 * Asks a space's anchor for its open invitations, cancelling one slot first when asked. The
 * request goes through anchor_request under the invites capability and reply slot. The reply is
 * parsed into the invite list and serialized again as the page's answer, and an anchor too old to
 * list invitations gets an empty list instead of an error.
 */
#include "app/commands/invites.h"

#include "app/commands/bodies.h"
#include "app/commands/error_code.h"
#include "app/lib/app_state.h"
#include "base/json/record.h"
#include "core/spaces/registry.h"
#include "core/wire/server_msg.h"

namespace commands {

boost::asio::awaitable<Outcome> list_invites(client::Client& c, std::optional<std::string> cancel,
                                             std::chrono::milliseconds wait) {
  // A cancel request replaces the plain list request; the anchor answers either one with the
  // current list.
  wire::ClientMsg msg = cancel ? wire::ClientMsg(wire::ClientMsg::InviteCancel{.slot = std::move(*cancel)})
                               : wire::ClientMsg(wire::ClientMsg::InvitesList{});
  auto reply = co_await anchor_request(c, kCapInvites, c.invites_reply, std::move(msg), wait);
  base::Result<wire::ServerMsg::Invites> list =
      reply ? json::from_str<wire::ServerMsg::Invites>(*reply) : base::fail(std::move(reply).error());
  if (!list) {
    std::string text = lib::error_text(list.error());
    // An anchor too old to list them: the settings page shows no list, without an error.
    if (text.find(kAnchorOld) != std::string::npos) co_return std::string(R"({"ok":false,"items":[]})");
    co_return std::unexpected(lib::error_code_of_text(text));
  }
  co_return R"({"ok":true,"items":)" + json::serialize(list->items) + "}";
}

boost::asio::awaitable<Outcome> body_invites(CallContext& ctx, const Args& args) {
  auto id = args.required<std::string>("space");
  auto cancel = args.optional<std::string>("cancel");
  // Both argument reads must succeed; when both fail, the space's error is the one reported.
  if (!id || !cancel) co_return std::unexpected(!id ? id.error() : cancel.error());
  spaces::ClientHandle c = spaces::get(*ctx.state->spaces, *id);
  if (!c) co_return std::unexpected(std::string(kNoSpace));
  // No wait is passed, so the header's default, kAnchorWait, applies.
  co_return co_await list_invites(*c, std::move(*cancel));
}

}  // namespace commands
