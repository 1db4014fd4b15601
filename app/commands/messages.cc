// The message rows: reading pages, threads, search and activity, and writing, editing,
// deleting, reading and typing, each one core operation on the space's client.
#include <cstdint>

#include "app/commands/intake.h"
#include "app/commands/message_rows.h"
#include "app/commands/sync_frame.h"
#include "app/lib/app_state.h"
#include "base/json/writer.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/edit.h"
#include "core/client/messaging/reading.h"
#include "core/client/messaging/search.h"
#include "core/client/messaging/send.h"

namespace commands {
namespace {

// The table decoded every argument before the body runs, so these reads cannot fail.
std::string arg_text(const Args& args, std::string_view key) { return *args.required<std::string>(key); }
// Dereferences the decoded result; the optional inside may still be empty.
std::optional<std::string> arg_opt_text(const Args& args, std::string_view key) {
  return *args.optional<std::string>(key);
}

// A core error becomes its lib::error_code text; a list is written as the JSON message view.
Outcome list_or_code(const base::Result<std::vector<store::MessageView>>& list) {
  if (!list) return std::unexpected(lib::error_code(list.error()));
  std::string out;
  views::write_messages(out, *list);
  return out;
}

}  // namespace

Outcome body_messages(CallContext& ctx, const Args& args) {
  return on_space(ctx, args, [&](client::Client& c) {
    // `before` is an optional ord cursor; an absent limit means kMessagesPage, while an explicit 0
    // yields an empty page.
    const auto before = *args.optional<std::int64_t>("before");
    const auto limit = *args.optional<std::uint32_t>("limit");
    return list_or_code(client::messages(c, arg_text(args, "channel"), before, limit.value_or(kMessagesPage)));
  });
}

Outcome body_thread(CallContext& ctx, const Args& args) {
  return on_space(ctx, args, [&](client::Client& c) { return list_or_code(client::thread(c, arg_text(args, "root"))); });
}

Outcome body_search(CallContext& ctx, const Args& args) {
  return on_space(ctx, args, [&](client::Client& c) {
    // An absent channel searches the whole space; results are capped at kSearchPage.
    return list_or_code(client::search(c, arg_text(args, "q"), arg_opt_text(args, "channel"), kSearchPage));
  });
}

Outcome body_activity(CallContext& ctx, const Args& args) {
  return on_space(ctx, args, [&](client::Client& c) { return list_or_code(client::activity(c, kActivityPage)); });
}

Outcome body_send(CallContext& ctx, const Args& args) {
  // The files come first: an unreadable path is the answer even for an unknown space.
  auto intake = take_files(ctx.state->data_dir, *args.required<std::vector<std::string>>("paths"),
                           *args.required<std::vector<InlineFile>>("inline"));
  // The intake error text is returned as it is, not mapped through lib::error_code.
  if (!intake) return std::unexpected(std::move(intake).error());
  return on_space(ctx, args, [&](client::Client& c) -> Outcome {
    client::SendRequest req{
        .channel = arg_text(args, "channel"),
        .text = arg_text(args, "text"),
        .thread = arg_opt_text(args, "thread"),
        .reply_to = arg_opt_text(args, "replyTo"),
        .mentions = *args.required<std::vector<std::string>>("mentions"),
        .files = std::move(intake->files),
    };
    auto id = client::send_message(c, req);
    if (!id) return std::unexpected(lib::error_code(id.error()));
    // Staged files are released only after the message is sent; a failed send or an unknown space
    // returns before this.
    release_staged(intake->staged);
    std::string out;
    // The new message id is answered as a JSON string.
    json::append_string(out, *id);
    return out;
  });
}

Outcome body_edit(CallContext& ctx, const Args& args) {
  return on_space(ctx, args, [&](client::Client& c) {
    return null_or_code(client::edit_message(c, arg_text(args, "id"), arg_text(args, "text")));
  });
}

Outcome body_delete(CallContext& ctx, const Args& args) {
  return on_space(ctx, args, [&](client::Client& c) { return null_or_code(client::delete_message(c, arg_text(args, "id"))); });
}

Outcome body_mark_read(CallContext& ctx, const Args& args) {
  return on_space(ctx, args, [&](client::Client& c) { return null_or_code(client::mark_read(c, arg_text(args, "channel"))); });
}

Outcome body_typing(CallContext& ctx, const Args& args) {
  // Typing is a hint: an unknown space or a failed send is nobody's concern.
  if (spaces::ClientHandle c = spaces::get(*ctx.state->spaces, arg_text(args, "space"))) {
    // The send's result is ignored.
    client::send_typing(*c, arg_text(args, "channel"));
  }
  return std::string("null");
}

// Updates the saved channel first, then the open channel.
Outcome body_set_active(CallContext& ctx, const Args& args) {
  const std::string space = arg_text(args, "space");
  const std::optional<std::string> channel = arg_opt_text(args, "channel");
  if (channel) {
    // app.json is rewritten only when the space's channel changes, never on a re-open.
    ctx.state->settings.with([&](AppSettings& s) {
      auto it = s.last_channels.find(space);
      // The same channel again returns before saving, so reopening a channel does not rewrite
      // app.json.
      if (it != s.last_channels.end() && it->second == *channel) return;
      // Inserts or overwrites the space's entry; the save's own failure is ignored.
      s.last_channels[space] = *channel;
      (void)save_settings(ctx.state->data_dir, s);
    });
  }
  ctx.state->active.with([&](lib::ActiveChannel& a) {
    // A channel sets the open pair; null empties it whatever the settings hold.
    if (channel) a = std::pair{space, *channel};
    else a.reset();
  });
  return std::string("null");
}

}  // namespace commands
