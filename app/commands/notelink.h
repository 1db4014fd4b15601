// What the command layer asks of the link to the maker's note application, until that link
// is built: the shares the note application handed over and not yet taken (none arrive yet),
// the linked applications (this one alone) and whether notes can be saved (not yet).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace notelink {

// A copy of the pending shares, in arrival order (a JSON array of the share objects).
json::Value pending_shares();
// Adds a share object (the note link's intake).
void add_pending_share(json::Value share);
// Removes the share whose `id` member is `id`; true when there was one.
bool share_take(std::string_view id);

std::vector<std::string> link_apps();
bool note_available();

}  // namespace notelink
