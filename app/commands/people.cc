// What an administrator asks the anchor about people: invitations, the AI member's name, a
// person's removal, and join links for further devices of the user.
//
// Each request is checked here against the cached directory first, so that the anchor never
// sees one this device can already tell is wrong.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/async_frame.h"
#include "app/commands/bodies.h"
#include "app/commands/error_code.h"
#include "app/lib/app_state.h"
#include "base/json/record.h"
#include "core/ai/names.h"
#include "core/client/actions/device_links.h"
#include "core/client/meta.h"
#include "core/client/messaging/send.h"
#include "core/client/publications/invite.h"
#include "core/directory/lookup.h"
#include "core/invite_link/build.h"
#include "core/model/unicode.h"
#include "core/wire/server_msg.h"

namespace commands {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCapRenameAi = "rename_ai";
constexpr std::string_view kErrAnchorOldRename = "anchor_old_rename";
constexpr std::string_view kErrNotAi = "not_ai";
constexpr std::string_view kErrNameTaken = "ai_name_taken";
constexpr std::string_view kErrAlreadyRemoved = "already_removed";
constexpr std::string_view kErrCannotRemoveAi = "cannot_remove_ai";
constexpr std::string_view kErrCannotRemoveSelf = "cannot_remove_self";
// The cap on requested spaces. Ids past the eighth are dropped without an error item.
constexpr std::size_t kMaxDeviceLinkSpaces = 8;
// Each space gets its own wait, so with the cap of eight a single call can wait up to about 96
// seconds in total.
constexpr std::chrono::milliseconds kDeviceLinkWait = 12s;

// Both overloads turn a failure into the short error code that commands answer with. One takes a
// base::Error, the other a bare code text.
std::unexpected<std::string> code_of(const base::Error& e) { return std::unexpected(lib::error_code(e)); }
std::unexpected<std::string> code_of(std::string_view text) { return std::unexpected(lib::error_code_of_text(text)); }

// The links of one or several invitations in their two forms; nothing when no link is built.
struct Links {
  std::optional<std::string> app;
  std::optional<std::string> web;
};
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// What rename_ai may do once the directory has been read.
enum class Rename { ask_anchor, same_name };

}  // namespace

// Argument errors are reported in the order role, person, ttlMin: only the first failing one is
// returned.
boost::asio::awaitable<Outcome> body_invite(CallContext& ctx, const Args& args) {
  auto role = args.required<model::Role>("role");
  auto person = args.optional<std::string>("person");
  auto ttl = args.optional<std::uint32_t>("ttlMin");
  if (!role || !person || !ttl) co_return std::unexpected(!role ? role.error() : !person ? person.error() : ttl.error());
  spaces::ClientHandle c = spaces::get(*ctx.state->spaces, checked_text(args, "space"));
  if (!c) co_return std::unexpected(std::string(kNoSpace));
  // The invited person's name as the directory has it; "" when unknown.
  std::optional<std::string> invited;
  // A given person id always yields a value, "" when the directory is missing or lacks the id. The
  // link then carries an empty name rather than none (the test expects "" for "zzz").
  if (*person) {
    invited = std::string();
    if (auto dir = client::directory(*c)) {
      if (auto p = directory::find_person(*dir, **person)) {
        invited = std::string(text::first_scalars(text::trim(p->name), client::kMaxLinkPerson));
      }
    }
  }
  wire::ClientMsg msg(wire::ClientMsg::Invite{.name = checked_text(args, "name"), .role = *role, .person = *person,
                                              .ttl_min = *ttl});
  // No capability is named, so the request is sent to any anchor that has a session.
  auto reply = co_await anchor_request(*c, std::nullopt, c->invite_code_reply, std::move(msg));
  if (!reply) co_return code_of(reply.error());
  auto code = json::from_str<wire::ServerMsg::InviteCode>(*reply);
  if (!code) co_return code_of(code.error());

  Links links;
  // Without the space's stored information the code alone still admits.
  if (auto link = client::own_invite_link(*c, code->code, code->expires)) {
    link->p = invited;
    const std::string payload = invite_link::encode_payload(*link);
    links = {invite_link::app_link(payload), invite_link::web_link(payload)};
  }
  json::Value out = json::Value::object();
  out.set("app_link", text_or_null(links.app));
  out.set("code", code->code);
  out.set("expires", code->expires);
  out.set("link", text_or_null(links.web));
  co_return out.to_string();
}

// Checks run in this order: space, name validity, directory facts, then the anchor's capability
// and session. The first failure is the answer.
boost::asio::awaitable<Outcome> body_rename_ai(CallContext& ctx, const Args& args) {
  spaces::ClientHandle c = spaces::get(*ctx.state->spaces, checked_text(args, "space"));
  if (!c) co_return std::unexpected(std::string(kNoSpace));
  auto name = ai::validate_name(checked_text(args, "name"));
  if (!name) co_return code_of(name.error());
  const std::string person = checked_text(args, "person");
  // All directory checks run inside one with() call, so they read a single snapshot of the
  // directory.
  auto checked = c->directory.with([&](const std::shared_ptr<const model::Directory>& dir) -> base::Result<Rename> {
    if (!dir) return base::fail(base::Error(std::string(client::kErrOffline)));
    auto it = std::find_if(dir->persons.begin(), dir->persons.end(), [&](const auto& p) { return p.id == person; });
    if (it == dir->persons.end()) return base::fail(base::Error(std::string(client::kErrUnknownPerson)));
    if (it->role != model::Role::ia) return base::fail(base::Error(std::string(kErrNotAi)));
    // Compares the validated name, not the raw argument; in the test "  @@  Nova  " validates to
    // "Nova". A rename to the current name is answered here, with no session needed.
    if (it->name == *name) return Rename::same_name;
    // The person being renamed is excluded. The test shows "eva" refused because Eva is a member.
    if (ai::name_in_use(*dir, *name, person)) return base::fail(base::Error(std::string(kErrNameTaken)));
    return Rename::ask_anchor;
  });
  if (!checked) co_return code_of(checked.error());
  // Both the local and the anchor path answer the validated name as a JSON string.
  const std::string answer = json::Value(*name).to_string();
  if (*checked == Rename::same_name) co_return answer;
  wire::ClientMsg msg(wire::ClientMsg::RenameAi{.person = person, .name = std::move(*name)});
  // An anchor that never announced rename_ai is answered with anchor_old_rename. The test shows
  // this comes before the offline check.
  auto done = co_await anchor_request(*c, kCapRenameAi, c->rename_ai_reply, std::move(msg), kAnchorWait,
                                      kErrAnchorOldRename);
  if (!done) co_return code_of(done.error());
  co_return answer;
}

boost::asio::awaitable<Outcome> body_remove_person(CallContext& ctx, const Args& args) {
  spaces::ClientHandle c = spaces::get(*ctx.state->spaces, checked_text(args, "space"));
  if (!c) co_return std::unexpected(std::string(kNoSpace));
  const std::string person = checked_text(args, "person");
  // The directory checks come before the self check, so an unknown or already removed id is
  // reported even when it names this user.
  auto checked = c->directory.with([&](const std::shared_ptr<const model::Directory>& dir) -> base::Result<void> {
    // A space not synchronised yet reads as one without a session.
    if (!dir) return base::fail(base::Error(std::string(client::kErrOffline)));
    auto it = std::find_if(dir->persons.begin(), dir->persons.end(), [&](const auto& p) { return p.id == person; });
    if (it == dir->persons.end()) return base::fail(base::Error(std::string(client::kErrUnknownPerson)));
    // An inactive entry is reported as already removed before its role is looked at.
    if (!it->active) return base::fail(base::Error(std::string(kErrAlreadyRemoved)));
    if (it->role == model::Role::ia) return base::fail(base::Error(std::string(kErrCannotRemoveAi)));
    return {};
  });
  if (!checked) co_return code_of(checked.error());
  // The user's own person id comes from the space client and is compared after the directory
  // checks pass.
  auto me = client::my_person(*c);
  if (!me) co_return code_of(me.error());
  if (*me == person) co_return code_of(kErrCannotRemoveSelf);
  wire::ClientMsg msg(wire::ClientMsg::RemovePerson{.person = person});
  auto done = co_await anchor_request(*c, client::kCapPersons, c->remove_person_reply, std::move(msg), kAnchorWait,
                                      client::kErrAnchorOldPersons);
  if (!done) co_return code_of(done.error());
  // Success carries no data, only JSON null.
  co_return std::string("null");
}

boost::asio::awaitable<Outcome> body_own_device_links(CallContext& ctx, const Args& args) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ids = args.required<std::vector<std::string>>("spaces");
  if (!ids) co_return std::unexpected(std::move(ids).error());
  // Keeps the first eight ids in the given order.
  if (ids->size() > kMaxDeviceLinkSpaces) ids->resize(kMaxDeviceLinkSpaces);

  json::Value items = json::Value::array();
  std::vector<invite_link::InviteLink> invites;
  // One space after another: each anchor has its own reply slot, but a silent one should not
  // hold the others' codes until they expire unseen.
  for (const std::string& id : *ids) {
    spaces::ClientHandle c = spaces::get(*ctx.state->spaces, id);
    // Ids that are not open spaces leave no item at all.
    if (!c) continue;
    json::Value item = json::Value::object();
    item.set("name", client::space_info(*c).transform([](const model::SpaceInfo& i) { return i.name; }).value_or(""));
    item.set("space", id);
    // A fresh timer for each space, so one slow anchor uses up only its own wait.
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, kDeviceLinkWait);
    // The || operator resumes with whichever finishes first and cancels the other one. Index 0
    // holds the device_links result and index 1 the timer's.
    auto got = co_await (client::device_links(c, client::kDeviceLinkTtlMin) ||
                         limit.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (got.index() == 1) {
      item.set("error", std::string(client::kErrTimeout));
      item.set("ok", false);
    } else if (auto& link = std::get<0>(got); !link) {
      item.set("error", lib::error_code(link.error()));
      item.set("ok", false);
    } else {
      item.set("code", link->c);
      item.set("expires", link->e);
      item.set("ok", true);
      invites.push_back(std::move(*link));
    }
    items.push_back(std::move(item));
  }

  // For one invite this is its own expiry. For several it is the earliest positive expiry, so the
  // combined link is not offered past the first code's end. It stays 0 when no invite was
  // obtained.
  std::int64_t expires = 0;
  Links links;
  if (invites.size() == 1) {
    expires = invites.front().e;
    const std::string payload = invite_link::encode_payload(invites.front());
    links = {invite_link::app_link(payload), invite_link::web_link(payload)};
  } else if (invites.size() > 1) {
    for (const auto& l : invites) {
      // Example: expiries 0, 500, 300 give 300, because a 0 is skipped and never replaces a set
      // value.
      if (l.e > 0 && (expires == 0 || l.e < expires)) expires = l.e;
    }
    auto multi = invite_link::multi_link(std::move(invites));
    // Building the combined link can fail even after codes were obtained. The whole call then
    // answers only the error, and the per-space items are lost.
    if (!multi) co_return code_of(multi.error());
    auto payload = invite_link::encode_multi_payload(*multi);
    if (!payload) co_return code_of(payload.error());
    links = {invite_link::app_link(*payload), invite_link::web_link(*payload)};
  }
  json::Value out = json::Value::object();
  out.set("app_link", text_or_null(links.app));
  out.set("expires", expires);
  out.set("items", std::move(items));
  out.set("link", text_or_null(links.web));
  co_return out.to_string();
}

}  // namespace commands
