// The message rows of the command table: one core operation each on the space named by
// `space` ("no_space" when it is not open), its value or the error's code. `send` first takes
// its files (intake.h), whose failure is answered as it is, before the space is looked up;
// `typing` answers null whatever happens; `set_active` needs no space.
#pragma once

#include <cstdint>

#include "app/commands/table.h"

namespace commands {

inline constexpr std::uint32_t kMessagesPage = 150;  // when `limit` is absent
inline constexpr std::uint32_t kSearchPage = 60;
inline constexpr std::uint32_t kActivityPage = 80;

Outcome body_messages(CallContext& ctx, const Args& args);
Outcome body_thread(CallContext& ctx, const Args& args);
Outcome body_search(CallContext& ctx, const Args& args);
Outcome body_activity(CallContext& ctx, const Args& args);
Outcome body_send(CallContext& ctx, const Args& args);
Outcome body_edit(CallContext& ctx, const Args& args);
Outcome body_delete(CallContext& ctx, const Args& args);
Outcome body_mark_read(CallContext& ctx, const Args& args);
Outcome body_typing(CallContext& ctx, const Args& args);
// Remembers the space's channel in the settings (saved only when it changes) and holds the
// pair as the open channel; a null channel only empties the open channel.
Outcome body_set_active(CallContext& ctx, const Args& args);

}  // namespace commands
