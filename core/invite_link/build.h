// Building invite links from what a space knows of its anchor, and bundling the links of one
// person's spaces for another of their devices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/invite_link/invite_link.h"

namespace invite_link {

inline constexpr std::size_t kMaxAddrs = 12;
inline constexpr std::size_t kMaxBundled = 8;
inline constexpr std::string_view kErrLink = "enlace";
inline constexpr std::string_view kErrBundleSize = "empresas";
inline constexpr std::string_view kErrNoPerson = "solo enlaces de otro equipo mío";
inline constexpr std::string_view kErrRepeatedAnchor = "ancla repetida";

// A version-1 link without person: adjacent repeated addresses dropped, the first 12 kept, then
// validated ("enlace", the validation error as cause).
base::Result<InviteLink> build(std::string name, std::string anchor_key,
                               std::vector<std::string> addrs, std::string code,
                               std::int64_t expiry);
// 1 to 8 valid links, each naming a person, no two anchors equal ignoring ASCII case.
base::Result<MultiLink> multi_link(std::vector<InviteLink> links);

}  // namespace invite_link
