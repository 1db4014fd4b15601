// The lists that the spaces rail, the settings dialog's companies and the join dialog show,
// assembled from the open spaces' clients through their query operations. They change
// nothing and never fail: a missing source gives the member's default.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/views/views.h"
#include "base/json/value.h"
#include "core/invite_link/invite_link.h"
#include "core/spaces/registry.h"

namespace commands {

using OpenSpaces = std::vector<std::pair<std::string, spaces::ClientHandle>>;

std::vector<views::SpaceListEntry> space_list(const OpenSpaces& open);
std::vector<views::CompanySummary> company_list(const OpenSpaces& open, std::string_view active);

// One element per invitation: {already, expires, link, name, person}; `already` when an open
// space has the invitation's anchor key, ignoring ASCII case.
json::Value link_info_json(const std::vector<invite_link::InviteLink>& invites, const spaces::SpaceRegistry& reg);

// The `aiMode` argument: nothing when absent or null; a mode name or {"name":null}; any other
// value is the reader's reason.
std::expected<std::optional<model::AiMode>, std::string> read_ai_mode(const json::Value* v);

}  // namespace commands
