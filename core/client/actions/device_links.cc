#include "core/client/actions/device_links.h"

#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/record.h"
#include "base/sync/notify.h"
#include "core/client/client.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/create_channel.h"
#include "core/client/meta.h"
#include "core/client/publications/invite.h"
#include "core/client/session_queue.h"
#include "core/model/unicode.h"
#include "core/wire/client_msg.h"
#include "core/wire/server_msg.h"

namespace client {
namespace {

base::Error link_error(std::string_view text) { return base::Error(std::string(text)); }

// The waiting side of one request: filled once by the reader, or closed when the slot drops
// the sender (a newer request took it, or the session cleared it).
struct InviteWait {
  std::mutex mu;
  std::optional<base::Result<std::string>> value;
  bool closed = false;
  base::sync::Notify ready;
};

// Shared by the copies of the ReplySender; the last copy to go closes a wait nobody answered.
struct Completer {
  std::shared_ptr<InviteWait> w;
  explicit Completer(std::shared_ptr<InviteWait> w) : w(std::move(w)) {}
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;
  ~Completer() {
    {
      std::lock_guard lock(w->mu);
      if (!w->value) w->closed = true;
    }
    w->ready.notify();
  }
  void complete(base::Result<std::string> r) {
    {
      std::lock_guard lock(w->mu);
      if (w->value || w->closed) return;
      w->value = std::move(r);
    }
    w->ready.notify();
  }
};

// The reply, "offline" when the wait was closed, "timeout" once `wait` has passed.
boost::asio::awaitable<base::Result<std::string>> await_reply(InviteWait& w,
                                                              std::chrono::milliseconds wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(wait);
  for (;;) {
    {
      std::lock_guard lock(w.mu);
      if (w.value) co_return std::move(*w.value);
      if (w.closed) co_return base::fail(link_error(kErrOffline));
    }
    auto woke = co_await (w.ready.wait_or_cancelled() ||
                          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (woke.index() == 1) {
      std::lock_guard lock(w.mu);
      if (w.value) co_return std::move(*w.value);
      co_return base::fail(link_error(kErrTimeout));
    }
  }
}

}  // namespace

boost::asio::awaitable<base::Result<invite_link::InviteLink>> device_links(
    std::shared_ptr<Client> c, std::uint32_t ttl_min, std::chrono::milliseconds wait) {
  auto me = self_identity(*c);
  if (!me) co_return base::fail(link_error(kErrLinkNotJoined));
  if (me->person.role != model::Role::admin && !anchor_has_cap(*c, kCapPersons)) {
    co_return base::fail(link_error(kErrAnchorOldPersons));
  }
  auto sender = session_sender(*c);
  if (!sender) co_return base::fail(link_error(kErrOffline));

  auto w = std::make_shared<InviteWait>();
  auto completer = std::make_shared<Completer>(w);
  // The replaced sender, if any, is dropped here, outside the slot's lock.
  auto replaced = c->invite_code_reply.exchange(ReplySender(
      [completer](base::Result<std::string> r) { completer->complete(std::move(r)); }));
  completer.reset();
  replaced.reset();

  wire::ClientMsg::Invite invite;
  invite.role = model::Role::member;
  invite.person = me->person.id;
  invite.ttl_min = ttl_min;
  if (!try_send(*sender, wire::ClientMsg(std::move(invite)))) {
    co_return base::fail(link_error(kErrOffline));
  }
  sender.reset();

  auto reply = co_await await_reply(*w, wait);
  if (!reply) co_return base::fail(std::move(reply).error());
  auto code = json::from_str<wire::ServerMsg::InviteCode>(*reply);
  if (!code) co_return base::fail(base::Error::wrap(std::string(kErrLinkBuild), std::move(code).error()));

  auto link = own_invite_link(*c, std::move(code->code), code->expires);
  if (!link) co_return base::fail(link_error(kErrLinkBuild));
  link->p = std::string(text::first_scalars(text::trim(me->person.name), kMaxLinkPerson));
  co_return std::move(*link);
}

}  // namespace client
