// The bodies of the command table's rows that are built (table.cc names them). Each decodes
// nothing itself beyond re-reading the arguments the table already checked.
#pragma once

#include "app/commands/env.h"
#include "app/commands/table.h"
#include "app/views/views.h"

namespace commands {

// Application
Outcome body_set_settings(CallContext& ctx, const Args& args);
Outcome body_ui_log(CallContext& ctx, const Args& args);

// Spaces and companies
Outcome body_spaces(CallContext& ctx, const Args& args);
Outcome body_companies(CallContext& ctx, const Args& args);
Outcome body_parse_link(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_invites(CallContext& ctx, const Args& args);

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

}  // namespace commands
