/*
 * Asks the anchor for a one-time join code bound to the own person and turns the answer into an
 * invite link. All local checks run before anything is sent. The reply slot is claimed before the
 * invite goes out, so a waiter already exists when the answer arrives.
 */
#include "core/client/actions/device_links.h"

#include <optional>
#include <string>

#include "base/json/record.h"
#include "core/client/client.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/create_channel.h"
#include "core/client/meta.h"
#include "core/client/publications/invite.h"
#include "core/client/reply_wait.h"
#include "core/client/session_queue.h"
#include "core/model/unicode.h"
#include "core/wire/client_msg.h"
#include "core/wire/server_msg.h"

namespace client {
namespace {

base::Error link_error(std::string_view text) { return base::Error(std::string(text)); }

}  // namespace

boost::asio::awaitable<base::Result<invite_link::InviteLink>> device_links(
    std::shared_ptr<Client> c, std::uint32_t ttl_min, std::chrono::milliseconds wait) {
  auto me = self_identity(*c);
  if (!me) co_return base::fail(link_error(kErrLinkNotJoined));
  // An admin skips the capability check; any other role needs an anchor that advertises "persons".
  if (me->person.role != model::Role::admin && !anchor_has_cap(*c, kCapPersons)) {
    co_return base::fail(link_error(kErrAnchorOldPersons));
  }
  auto sender = session_sender(*c);
  if (!sender) co_return base::fail(link_error(kErrOffline));

  auto w = std::make_shared<InviteWait>();
  take_reply_slot(c->invite_code_reply, w);

  wire::ClientMsg::Invite invite;
  // The code is requested with the member role even when the caller is an admin, and it is bound
  // to the own person id.
  invite.role = model::Role::member;
  invite.person = me->person.id;
  invite.ttl_min = ttl_min;
  if (!try_send(*sender, wire::ClientMsg(std::move(invite)))) {
    co_return base::fail(link_error(kErrOffline));
  }
  // The queue handle is released before the wait, so it is not held while this coroutine is
  // suspended.
  sender.reset();

  auto reply = co_await await_reply(*w, wait);
  if (!reply) co_return base::fail(std::move(reply).error());
  auto code = json::from_str<wire::ServerMsg::InviteCode>(*reply);
  if (!code) co_return base::fail(base::Error::wrap(std::string(kErrLinkBuild), std::move(code).error()));

  auto link = own_invite_link(*c, std::move(code->code), code->expires);
  if (!link) co_return base::fail(link_error(kErrLinkBuild));
  // The person's trimmed name, cut to 64 scalar values, labels the link.
  link->p = std::string(text::first_scalars(text::trim(me->person.name), kMaxLinkPerson));
  co_return std::move(*link);
}

}  // namespace client
