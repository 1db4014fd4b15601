// Full-text search over the space's messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/store/rows.h"

namespace client {
class Client;

inline constexpr std::uint32_t kSearchLimit = 60;

// The kept characters of each word of `query` (letters, digits and "-", ".", "@", "_"), in
// order; words that keep nothing are dropped.
std::vector<std::string> fts_words(std::string_view query);

// The only way user text reaches MATCH: each word's letters, digits and "-", ".", "@", "_"
// written as `"word"*`, joined by spaces (every word must match). Nothing without a word.
std::optional<std::string> fts_query(std::string_view query);

// The newest matching messages that are not deleted, each with its snippet; an empty list
// without touching the store when the query has no word.
base::Result<std::vector<store::MessageView>> search(Client& c, std::string_view query,
                                                     std::optional<std::string> channel,
                                                     std::uint32_t limit);

}  // namespace client
