// Changing a message that exists: a new text, its deletion, the own reaction switched.
// Each looks the message up first, then appends one own event naming it as target.
#pragma once

#include <string_view>

#include "base/result.h"

namespace client {
class Client;

inline constexpr std::string_view kErrNotYours = "no es tuyo";
// A store error: the message id has no row.
inline constexpr std::string_view kErrNoRow = "sin fila";

// "no es tuyo" unless the message exists, is the own person's and is not deleted.
base::Result<void> edit_message(Client& c, std::string_view id, std::string_view text);
// "no es tuyo" unless the message exists and is the own person's or the user is an admin.
base::Result<void> delete_message(Client& c, std::string_view id);
// Adds the own reaction, or takes it back when the stored map holds it. "no unido", or the
// store's error for an unknown message.
base::Result<void> react(Client& c, std::string_view id, std::string_view emoji);

}  // namespace client
