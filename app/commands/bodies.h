// The bodies of the command table's rows that are built (table.cc names them). Each decodes
// nothing itself beyond re-reading the arguments the table already checked.
#pragma once

#include <filesystem>

#include "app/commands/env.h"
#include "app/commands/table.h"
#include "app/views/views.h"

namespace commands {

// The log target of the commands' own lines.
inline constexpr std::string_view kCommandsLog = "vokra_app_lib::commands";

// Application
Outcome body_set_settings(CallContext& ctx, const Args& args);

// These bodies return an Outcome directly and can fit the table's `sync` slot, which dispatch
// calls in place before it returns. The awaitable ones below are coroutines that must be awaited
// to get their Outcome.
Outcome body_ready(CallContext& ctx, const Args& args);
Outcome body_ui_log(CallContext& ctx, const Args& args);
Outcome body_has_battery(CallContext& ctx, const Args& args);
Outcome body_take_link(CallContext& ctx, const Args& args);
Outcome body_qr_svg(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_open_url(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_quit_app(CallContext& ctx, const Args& args);
// VOKRA_FAKE_BATTERY alone when set ("1"); else a supply of type "Battery" under
// `power_supplies` that is not a peripheral's (scope "Device").
inline const std::filesystem::path kPowerSupplies = "/sys/class/power_supply";
// Taking the environment and the folder as parameters lets a caller pass any Env and any folder
// instead of the process's own. kPowerSupplies is the system folder for the real check.
bool has_battery(const Env& env, const std::filesystem::path& power_supplies);

// Spaces and companies
Outcome body_spaces(CallContext& ctx, const Args& args);
// The space rows below look up the space by its "space" argument. The awaitable ones are
// coroutines whose Outcome comes only once they are awaited.
Outcome body_companies(CallContext& ctx, const Args& args);
Outcome body_parse_link(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_invites(CallContext& ctx, const Args& args);
Outcome body_space_settings(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_switch_space(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_leave_space(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_prepare_join(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_invite(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_own_device_links(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_remove_person(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_rename_ai(CallContext& ctx, const Args& args);
// Answers {"items":{person:data URL},"ok":bool}. "ok" is false, with empty items, when the space
// is unknown or it has no avatar set. A later avatar of the same person overwrites an earlier one.
Outcome body_avatars(CallContext& ctx, const Args& args);
// A missing or null "data" clears the person's photo. Text that is not standard base64 after
// trimming fails with the bad-image code before the space is looked up.
Outcome body_set_avatar(CallContext& ctx, const Args& args);

// Channels
boost::asio::awaitable<Outcome> body_create_channel(CallContext& ctx, const Args& args);
// Answers an existing direct conversation's id from the local store without creating one. Only
// when none exists does it create the channel.
boost::asio::awaitable<Outcome> body_open_dm(CallContext& ctx, const Args& args);
Outcome body_update_channel(CallContext& ctx, const Args& args);
// Accepts the actions hide, read, leave, delete, archive and unarchive. Only the last three need
// the anchor's channel capability, and any other action fails with "action".
Outcome body_channel_action(CallContext& ctx, const Args& args);
Outcome body_add_members(CallContext& ctx, const Args& args);
Outcome body_set_muted(CallContext& ctx, const Args& args);

// Inline
// boot's reads of the environment: `lang` (the settings' language, else the system's) and the
// layout probe and self-test members.
void fill_boot_environment(views::BootView& b, const Env& env);
Outcome body_boot(CallContext& ctx, const Args& args);
Outcome body_snapshot(CallContext& ctx, const Args& args);
Outcome body_nearby(CallContext& ctx, const Args& args);
Outcome body_similar_companies(CallContext& ctx, const Args& args);
Outcome body_react(CallContext& ctx, const Args& args);
Outcome body_revoke_device(CallContext& ctx, const Args& args);
Outcome body_share_pending(CallContext& ctx, const Args& args);
Outcome body_share_take(CallContext& ctx, const Args& args);
Outcome body_link_apps(CallContext& ctx, const Args& args);
Outcome body_note_available(CallContext& ctx, const Args& args);

// Calls and screen sharing before any call or share runs
Outcome body_call_state(CallContext& ctx, const Args& args);
// Answers the space's recent calls as a JSON array, "[]" when there are none. An unknown space
// answers "no_space".
Outcome body_call_open(CallContext& ctx, const Args& args);
// These three send one record each to the media helper and answer "null", even when no helper is
// set and the record is dropped.
Outcome body_call_device(CallContext& ctx, const Args& args);
Outcome body_call_noise(CallContext& ctx, const Args& args);
Outcome body_call_test_speaker(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_call_preview(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_call_start(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_call_join(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_call_leave(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_call_decline(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_call_cancel_preview(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_call_set(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_call_screen(CallContext& ctx, const Args& args);
Outcome body_screen_state(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_screen_start(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_screen_stop(CallContext& ctx, const Args& args);
// Fails with "helper: " and the system's error text when the helper's run fails.
boost::asio::awaitable<Outcome> body_screen_sources(CallContext& ctx, const Args& args);
// Always answers a capabilities object, with null members when the helper's probe fails or gives
// no JSON.
boost::asio::awaitable<Outcome> body_screen_caps(CallContext& ctx, const Args& args);
// Viewing another device's shared screen.
boost::asio::awaitable<Outcome> body_screen_view(CallContext& ctx, const Args& args);

// Updates
Outcome body_update_state(CallContext& ctx, const Args& args);
// Without an update service, update_state answers the idle state and update_reveal fails with
// "no_update".
Outcome body_update_manual(CallContext& ctx, const Args& args);
Outcome body_update_reveal(CallContext& ctx, const Args& args);

}  // namespace commands
