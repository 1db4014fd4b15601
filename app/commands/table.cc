/*
 * Builds the command table at compile time, one row per command holding its name, kind, argument
 * specs and optional body, plus a byte-ordered name index that lookups binary-search. A
 * static_assert rejects duplicate names and any name length that find_command's early length check
 * would refuse, so that check can never turn away a real row. A caller resolves a name with
 * find_command and then runs decode_args on that row. decode_args walks the row's specs in order
 * and reports only the first failure. Rows whose body pointers are both null still get their
 * arguments decoded here, because decode_args never looks at the bodies.
 */
#include "app/commands/table.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "app/commands/bodies.h"
#include "app/commands/files.h"
#include "app/commands/intake.h"
#include "app/commands/join.h"
#include "app/commands/message_rows.h"
#include "app/commands/settings.h"
#include "app/pickers/commands.h"
#include "base/json/errors.h"
#include "base/json/texts.h"
#include "core/model/content.h"
#include "core/model/directory.h"
#include "core/model/enums.h"

namespace commands {
namespace {

using K = CommandKind;
using T = ArgType;

// Being constexpr lets the whole table be a compile-time constant. Each ArgSpec is copied into the
// next slot of arg_array and counted in arg_count, so args() later sees exactly the specs given
// here, in order. The longest row, send, fills all kMaxArgs (8) slots. A row built without bodies,
// such as create_company, link_open, note_save, update_check or update_install, gets both pointers
// null, so built() is false for it.
constexpr Command row(std::string_view name, CommandKind kind, std::initializer_list<ArgSpec> args = {},
                      SyncBody sync = nullptr, AsyncBody async = nullptr) {
  Command c;
  c.name = name;
  c.kind = kind;
  for (const ArgSpec& a : args) c.arg_array[c.arg_count++] = a;
  c.sync = sync;
  c.async = async;
  return c;
}

// clang-format off
constexpr std::array kTable{
    // Application
    row("boot", K::inline_, {}, body_boot),
    row("ready", K::sync, {}, body_ready),
    row("ui_log", K::sync, {{"msg", T::text}}, body_ui_log),
    row("has_battery", K::sync, {}, body_has_battery),
    row("take_link", K::sync, {}, body_take_link),
    row("qr_svg", K::sync, {{"text", T::text}}, body_qr_svg),
    row("set_settings", K::sync, {{"s", T::app_settings}}, body_set_settings),
    row("open_url", K::async, {{"url", T::text}}, nullptr, body_open_url),
    row("quit_app", K::async, {}, nullptr, body_quit_app),
    // Spaces, companies, invitations and people
    row("spaces", K::sync, {}, body_spaces),
    row("companies", K::sync, {}, body_companies),
    row("snapshot", K::inline_, {{"space", T::text}}, body_snapshot),
    row("nearby", K::inline_, {}, body_nearby),
    row("similar_companies", K::inline_, {{"name", T::text}}, body_similar_companies),
    row("space_settings", K::sync, {{"space", T::text}, {"settings", T::space_settings}}, body_space_settings),
    row("switch_space", K::async, {{"space", T::text}}, nullptr, body_switch_space),
    row("leave_space", K::async, {{"space", T::text}}, nullptr, body_leave_space),
    row("prepare_join", K::async, {}, nullptr, body_prepare_join),
    row("join", K::async, {{"anchor", T::opt_text}, {"host", T::opt_text}, {"code", T::text}, {"name", T::text}}, nullptr, body_join),
    row("create_company", K::async, {{"name", T::text}, {"admin", T::text}}),
    row("parse_link", K::sync, {{"text", T::text}}, body_parse_link),
    row("invite", K::async, {{"space", T::text}, {"name", T::text}, {"role", T::role}, {"person", T::opt_text},
                             {"ttlMin", T::opt_unsigned}}, nullptr, body_invite),
    row("invites", K::async, {{"space", T::text}, {"cancel", T::opt_text}}, nullptr, body_invites),
    row("own_device_links", K::async, {{"spaces", T::text_list}}, nullptr, body_own_device_links),
    row("revoke_device", K::inline_, {{"space", T::text}, {"key", T::text}}, body_revoke_device),
    row("remove_person", K::async, {{"space", T::text}, {"person", T::text}}, nullptr, body_remove_person),
    row("rename_ai", K::async, {{"space", T::text}, {"person", T::text}, {"name", T::text}}, nullptr,
        body_rename_ai),
    row("avatars", K::sync, {{"space", T::text}}, body_avatars),
    row("set_avatar", K::sync, {{"space", T::text}, {"person", T::text}, {"data", T::opt_text}}, body_set_avatar),
    // Messages
    row("messages", K::sync, {{"space", T::text}, {"channel", T::text}, {"before", T::opt_integer},
                              {"limit", T::opt_limit}}, body_messages),
    row("thread", K::sync, {{"space", T::text}, {"root", T::text}}, body_thread),
    row("search", K::sync, {{"space", T::text}, {"q", T::text}, {"channel", T::opt_text}}, body_search),
    row("activity", K::sync, {{"space", T::text}}, body_activity),
    row("send", K::sync, {{"space", T::text}, {"channel", T::text}, {"text", T::text}, {"thread", T::opt_text},
                          {"replyTo", T::opt_text}, {"mentions", T::text_list}, {"paths", T::text_list},
                          {"inline", T::inline_files}}, body_send),
    row("edit", K::sync, {{"space", T::text}, {"id", T::text}, {"text", T::text}}, body_edit),
    row("delete", K::sync, {{"space", T::text}, {"id", T::text}}, body_delete),
    row("react", K::inline_, {{"space", T::text}, {"id", T::text}, {"emoji", T::text}}, body_react),
    row("mark_read", K::sync, {{"space", T::text}, {"channel", T::text}}, body_mark_read),
    row("typing", K::sync, {{"space", T::text}, {"channel", T::text}}, body_typing),
    row("set_active", K::sync, {{"space", T::text}, {"channel", T::opt_text}}, body_set_active),
    row("stage_chunk", K::sync, {{"id", T::text}, {"name", T::text}, {"offset", T::unsigned_}, {"data", T::text}},
        body_stage_chunk),
    row("inspect_paths", K::sync, {{"paths", T::text_list}}, body_inspect_paths),
    // Channels
    row("create_channel", K::async, {{"space", T::text}, {"name", T::text}, {"private", T::boolean},
                                     {"members", T::text_list}, {"topic", T::text}}, nullptr, body_create_channel),
    row("open_dm", K::async, {{"space", T::text}, {"person", T::text}}, nullptr, body_open_dm),
    row("update_channel", K::sync, {{"space", T::text}, {"channel", T::text}, {"name", T::opt_text},
                                    {"topic", T::opt_text}, {"aiMode", T::opt_ai_mode}}, body_update_channel),
    row("channel_action", K::sync, {{"space", T::text}, {"channel", T::text}, {"action", T::text}},
        body_channel_action),
    row("add_members", K::sync, {{"space", T::text}, {"channel", T::text}, {"persons", T::text_list}},
        body_add_members),
    row("set_muted", K::sync, {{"space", T::text}, {"channel", T::text}, {"muted", T::boolean}}, body_set_muted),
    // Files and pictures
    row("image_data", K::async, {{"space", T::text}, {"file", T::file_ref}}, nullptr, body_image_data),
    row("open_file", K::async, {{"space", T::text}, {"file", T::file_ref}}, nullptr, body_open_file),
    row("save_file", K::async, {{"space", T::text}, {"file", T::file_ref}}, nullptr, body_save_file),
    row("drag_path", K::async, {{"space", T::text}, {"file", T::file_ref}}, nullptr, body_drag_path),
    row("pick_attach", K::async, {}, nullptr, body_pick_attach),
    row("gallery_open", K::async, {{"root", T::opt_text}}, nullptr, body_gallery_open),
    row("gallery_page", K::sync, {{"folder", T::opt_text}, {"offset", T::unsigned_}, {"limit", T::limit}},
        body_gallery_page),
    row("gallery_load", K::async, {{"path", T::text}}, nullptr, body_gallery_load),
    row("gallery_pick_file", K::async, {}, nullptr, body_gallery_pick_file),
    row("gallery_pick_folder", K::async, {}, nullptr, body_gallery_pick_folder),
    // Note application and shares
    row("share_pending", K::inline_, {}, body_share_pending),
    row("share_take", K::inline_, {{"id", T::text}}, body_share_take),
    row("link_apps", K::inline_, {}, body_link_apps),
    row("link_open", K::async, {{"app", T::text}}),
    row("note_available", K::inline_, {}, body_note_available),
    row("note_save", K::async, {{"space", T::text}, {"title", T::text}, {"bodyMd", T::text},
                                {"source", T::note_source}, {"files", T::attachments}}),
    // Calls
    row("call_start", K::async, {{"space", T::text}, {"channel", T::text}, {"media", T::text},
                                 {"ring", T::text_list}, {"text", T::text}}, nullptr, body_call_start),
    row("call_join", K::async, {{"space", T::text}, {"msg", T::text}, {"media", T::text}}, nullptr,
        body_call_join),
    row("call_preview", K::async, {{"space", T::text}, {"channel", T::text}, {"media", T::text}}, nullptr,
        body_call_preview),
    row("call_cancel_preview", K::async, {}, nullptr, body_call_cancel_preview),
    row("call_set", K::async, {{"mic", T::opt_boolean}, {"cam", T::opt_boolean}, {"hand", T::opt_boolean}}, nullptr,
        body_call_set),
    row("call_leave", K::async, {}, nullptr, body_call_leave),
    row("call_decline", K::async, {{"msg", T::text}}, nullptr, body_call_decline),
    row("call_screen", K::async, {{"on", T::boolean}, {"source", T::opt_text}}, nullptr, body_call_screen),
    row("call_state", K::sync, {}, body_call_state),
    row("call_open", K::sync, {{"space", T::text}}, body_call_open),
    row("call_device", K::sync, {{"kind", T::text}, {"id", T::text}}, body_call_device),
    row("call_noise", K::sync, {{"level", T::text}}, body_call_noise),
    row("call_test_speaker", K::sync, {}, body_call_test_speaker),
    // Screen sharing
    row("screen_start", K::async, {{"space", T::text}, {"channel", T::text}, {"source", T::opt_text},
                                   {"text", T::text}, {"endedText", T::text}}, nullptr, body_screen_start),
    row("screen_stop", K::async, {}, nullptr, body_screen_stop),
    row("screen_view", K::async, {{"space", T::text}, {"msg", T::text}, {"title", T::text}, {"ui", T::any},
                                  {"force", T::boolean}}, nullptr, body_screen_view),
    row("screen_state", K::sync, {}, body_screen_state),
    row("screen_sources", K::async, {}, nullptr, body_screen_sources),
    row("screen_caps", K::async, {}, nullptr, body_screen_caps),
    // Updates
    row("update_state", K::sync, {}, body_update_state),
    row("update_check", K::async),
    row("update_install", K::async),
    row("update_manual", K::sync, {}, body_update_manual),
    row("update_reveal", K::sync, {}, body_update_reveal),
};
// clang-format on

static_assert(kTable.size() == 88);

// The rows' positions in byte order of their names, for a binary search.
constexpr auto kByName = [] {
  // Holding the indices as uint8_t keeps the index small, and the 88 positions fit below 256. A
  // table of more than 256 rows would wrap in the cast and corrupt the index.
  std::array<std::uint8_t, kTable.size()> order{};
  // The index starts as the identity order 0..87, with each entry naming a row of kTable.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
  // string_view's operator< compares byte by byte, the same order that find_command's lower_bound
  // comparator relies on. Sorting runs during constant evaluation, so the index costs nothing at
  // run time.
  std::sort(order.begin(), order.end(), [](auto a, auto b) { return kTable[a].name < kTable[b].name; });
  return order;
}();

// Checked over the table positions for length and over the sorted index for duplicates. Because
// equal names sit next to each other once sorted, comparing each entry with the one before it
// catches every duplicate.
constexpr bool names_fit() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const auto n = kTable[i].name.size();
    // Example: "boot", "join" and "edit" are 4 bytes, the shortest, and "gallery_pick_folder" is
    // 19, the longest. A new 15-byte name would fail here and must be allowed in find_command's
    // check at the same time.
    if (n < 4 || n > 19 || n == 15 || n == 18) return false;
    if (i > 0 && kTable[kByName[i - 1]].name == kTable[kByName[i]].name) return false;
  }
  return true;
}
// Any new row that breaks either rule stops the build instead of being silently unreachable
// through find_command.
static_assert(names_fit(), "every name is 4 to 19 bytes, never 15 or 18, and unique");

// A value of the JSON type `expected` names, else the reader's type error.
ArgResult<json::Value> of_type(const Args& args, std::string_view key, bool (json::Value::*is)() const,
                               std::string_view expected) {
  // Fetches the raw value. A missing key comes back as args.any's own error, unchanged.
  auto v = args.any(key);
  if (!v) return v;
  // Calls the given Value predicate through the member pointer, for example is_object. On a
  // mismatch, the text from json::invalid_type describes the type found and the one expected, and
  // args.error ties it to the key.
  if (!((*v).*is)()) {
    return std::unexpected(args.error(key, json::invalid_type(json::ValueView(*v).found(), expected).display()));
  }
  return v;
}

// Reduces an ArgResult of any value type to just its error, so every case of decode_one can return
// the same optional type.
template <class R>
std::optional<ArgError> error_of(const ArgResult<R>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Decodes one argument only to check it. The decoded value is discarded, and only the failure, if
// any, is kept. The width differs by type: opt_integer reads i64, unsigned_ reads u64, and
// opt_unsigned, limit and opt_limit read u32.
std::optional<ArgError> decode_one(const ArgSpec& wanted, const Args& args) {
  const std::string_view key = wanted.key;
  switch (wanted.type) {
    case T::text: return error_of(args.required<std::string>(key));
    case T::opt_text: return error_of(args.optional<std::string>(key));
    case T::boolean: return error_of(args.required<bool>(key));
    case T::opt_boolean: return error_of(args.optional<bool>(key));
    case T::opt_integer: return error_of(args.optional<std::int64_t>(key));
    case T::unsigned_: return error_of(args.required<std::uint64_t>(key));
    case T::opt_unsigned: return error_of(args.optional<std::uint32_t>(key));
    case T::limit: return error_of(args.required<std::uint32_t>(key));
    case T::opt_limit: return error_of(args.optional<std::uint32_t>(key));
    case T::text_list: return error_of(args.required<std::vector<std::string>>(key));
    case T::file_ref: return error_of(args.required<model::FileRef>(key));
    case T::role: return error_of(args.required<model::Role>(key));
    case T::opt_ai_mode: return error_of(args.optional<model::AiMode>(key));
    case T::inline_files: return error_of(args.required<std::vector<InlineFile>>(key));
    // The settings types have no typed Args reader here. The raw value is taken first, and a
    // missing key returns that error. The value is then parsed, and a parse failure's text is
    // attached to this key.
    case T::app_settings: {
      auto v = args.any(key);
      if (!v) return v.error();
      if (auto s = settings_from_value(*v); !s) return args.error(key, s.error().display());
      return std::nullopt;
    }
    case T::space_settings: {
      auto v = args.any(key);
      if (!v) return v.error();
      if (auto s = model::SpaceSettings::from_value(*v); !s) return args.error(key, s.error().display());
      return std::nullopt;
    }
    // Only the JSON shape is checked here: an object for note_source and an array for attachments.
    // Their members are not inspected.
    case T::note_source: return error_of(of_type(args, key, &json::Value::is_object, json::text::kExpectMap));
    case T::attachments: return error_of(of_type(args, key, &json::Value::is_array, json::text::kExpectSequence));
    // Any present value passes, so only a missing key fails.
    case T::any: return error_of(args.any(key));
  }
  // The switch names every ArgType, so this line is reached only by a value outside the enum's
  // named ones, which is accepted without error.
  return std::nullopt;
}

}  // namespace

// The rows in declaration order, grouped by area, not in name order.
std::span<const Command> commands() { return kTable; }

const Command* find_command(std::string_view name) {
  const auto n = name.size();
  // Rejects impossible names before searching. Example: "ban" (3 bytes) or any 15-byte name
  // returns null at once.
  if (n < 4 || n > 19 || n == 15 || n == 18) return nullptr;
  // lower_bound over the sorted index compares each row's name with the key, and the comparator
  // takes an index on the left and the name on the right.
  auto it = std::lower_bound(kByName.begin(), kByName.end(), name,
                             [](std::uint8_t i, std::string_view key) { return kTable[i].name < key; });
  // lower_bound returns the first name not less than the key, which may be a different name.
  // Example: "sendx" lands on "set_active", because n sorts before t, and the equality test then
  // returns null.
  if (it == kByName.end() || kTable[*it].name != name) return nullptr;
  return &kTable[*it];
}

std::optional<ArgError> decode_args(const Command& row, const Args& args) {
  // Specs are checked in the row's order. For join, a bad "anchor" is reported before a missing
  // "code", and later arguments are not examined after a failure.
  for (const ArgSpec& wanted : row.args()) {
    if (auto e = decode_one(wanted, args)) return e;
  }
  return std::nullopt;
}

}  // namespace commands
