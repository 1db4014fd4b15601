// The commands that change channels and a space's settings, and the two that make channels:
// new public or private ones, and the direct conversation with one person.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/bodies.h"
#include "app/commands/lists.h"
#include "app/commands/sync_frame.h"
#include "app/lib/app_state.h"
#include "base/sync/blocking.h"
#include "core/channel/names.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/create_channel.h"
#include "core/client/meta.h"
#include "core/client/publications/publications.h"
#include "core/store/rows.h"

namespace commands {
namespace {

// The error text for an action that is none of the known ones.
constexpr std::string_view kErrAction = "action";

// Both the action row and the update row change a channel through this one call.
base::Result<void> update(client::Client& c, std::string_view channel, model::ChannelUpdate u) {
  return client::update_channel(c, channel, std::move(u));
}

// The id of the channel that the creation answered, or its error through error_code.
Outcome channel_answer(const base::Result<std::string>& id) {
  // Failures become their error code. Success answers the id as a JSON string, so c-x becomes
  // "c-x" with its quotes.
  if (!id) return std::unexpected(lib::error_code(id.error()));
  return json::Value(*id).to_string();
}

}  // namespace

// The settings are read as any value and parsed. A parse failure is reported as an argument error
// naming "settings", with the parser's text.
Outcome body_space_settings(CallContext& ctx, const Args& args) {
  auto v = args.any("settings");
  if (!v) return std::unexpected(std::move(v).error());
  auto settings = model::SpaceSettings::from_value(*v);
  if (!settings) return std::unexpected(args.error("settings", settings.error().display()));
  return on_space(ctx, args, [&](client::Client& c) { return null_or_code(client::set_space_settings(c, *settings)); });
}

// "channel" and "action" were already checked by the table and are only read back here.
Outcome body_channel_action(CallContext& ctx, const Args& args) {
  const std::string channel = checked_text(args, "channel");
  const std::string action = checked_text(args, "action");
  return on_space(ctx, args, [&](client::Client& c) -> Outcome {
    if (action == "hide") return null_or_code(client::set_hidden(c, channel, true));
    if (action == "read") return null_or_code(client::mark_read(c, channel));
    if (action == "leave") return null_or_code(client::leave_channel(c, channel));
    std::optional<model::ChannelUpdate> u;
    if (action == "delete") u = model::ChannelUpdate{.deleted = true};
    if (action == "archive") u = model::ChannelUpdate{.archived = true};
    if (action == "unarchive") u = model::ChannelUpdate{.archived = false};
    if (!u) return std::unexpected(std::string(kErrAction));
    // Before the connection: an old anchor says so even while offline.
    if (!client::anchor_has_cap(c, client::kCapChannelOps)) {
      // Reuses the same error path as any other failure, so the page gets the old-anchor code.
      return null_or_code(base::fail(base::Error(std::string(client::kErrAnchorOld))));
    }
    return null_or_code(update(c, channel, std::move(*u)));
  });
}

// "aiMode" is read as a raw member and decoded by read_ai_mode. The first error, in the order
// name, topic, aiMode, is reported.
Outcome body_update_channel(CallContext& ctx, const Args& args) {
  auto name = args.optional<std::string>("name");
  auto topic = args.optional<std::string>("topic");
  auto member = args.member("aiMode");
  if (!name || !topic || !member) return std::unexpected(!name ? name.error() : !topic ? topic.error() : member.error());
  auto mode = read_ai_mode(*member);
  if (!mode) return std::unexpected(args.error("aiMode", mode.error()));
  const std::string channel = checked_text(args, "channel");
  // The update's other fields keep their defaults, and absent name or topic stay empty optionals.
  model::ChannelUpdate u{.name = std::move(*name), .topic = std::move(*topic), .ai_mode = *mode};
  return on_space(ctx, args, [&](client::Client& c) { return null_or_code(update(c, channel, std::move(u))); });
}

Outcome body_add_members(CallContext& ctx, const Args& args) {
  auto persons = args.required<std::vector<std::string>>("persons");
  if (!persons) return std::unexpected(std::move(persons).error());
  const std::string channel = checked_text(args, "channel");
  return on_space(ctx, args, [&](client::Client& c) { return null_or_code(client::add_members(c, channel, *persons)); });
}

Outcome body_set_muted(CallContext& ctx, const Args& args) {
  auto muted = args.required<bool>("muted");
  if (!muted) return std::unexpected(std::move(muted).error());
  const std::string channel = checked_text(args, "channel");
  return on_space(ctx, args, [&](client::Client& c) { return null_or_code(client::set_muted(c, channel, *muted)); });
}

// Both arguments are checked before the space is looked up. An unknown space fails with kNoSpace.
boost::asio::awaitable<Outcome> body_create_channel(CallContext& ctx, const Args& args) {
  auto priv = args.required<bool>("private");
  auto members = args.required<std::vector<std::string>>("members");
  if (!priv || !members) co_return std::unexpected(!priv ? priv.error() : members.error());
  spaces::ClientHandle c = spaces::get(*ctx.state->spaces, checked_text(args, "space"));
  if (!c) co_return std::unexpected(std::string(kNoSpace));
  // "private" picks the private kind, and false picks public.
  client::NewChannel req{.kind = *priv ? model::ChannelType::private_ : model::ChannelType::public_,
                         .name = checked_text(args, "name"),
                         .topic = checked_text(args, "topic"),
                         .members = std::move(*members)};
  co_return channel_answer(co_await client::create_channel(c, std::move(req)));
}

// Finding my own person can fail, for example before the space knows it, and that error is
// answered through its code.
boost::asio::awaitable<Outcome> body_open_dm(CallContext& ctx, const Args& args) {
  spaces::ClientHandle c = spaces::get(*ctx.state->spaces, checked_text(args, "space"));
  if (!c) co_return std::unexpected(std::string(kNoSpace));
  const std::string person = checked_text(args, "person");
  auto me = client::my_person(*c);
  if (!me) co_return std::unexpected(lib::error_code(me.error()));
  // A conversation that exists is answered at once, without the anchor.
  const std::string id = channel::dm_id(*me, person);
  // The store is read off the coroutine, and the store lock is held only for that read.
  auto existing = co_await base::sync::run_blocking([&] {
    std::lock_guard lock(c->store_mutex());
    return store::channel(c->db(), id);
  });
  if (!existing) co_return std::unexpected(lib::error_code(existing.error()));
  if (*existing) co_return json::Value(id).to_string();
  // A new conversation lists only the other person as a member.
  client::NewChannel req{.kind = model::ChannelType::dm, .members = {person}};
  co_return channel_answer(co_await client::create_channel(c, std::move(req)));
}

}  // namespace commands
