// The picker and gallery rows of the command table. Only these put folders and files into the
// picker state: a folder picked or opened as the gallery's root, a picture picked as a photo.
// The dialogs never fail: a cancelled one answers null, or [] for attachments.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/commands/table.h"

namespace pickers {

inline constexpr std::string_view kErrNotAllowed = "not_allowed";
inline constexpr std::string_view kErrBadImage = "avatar_bad_image";

}  // namespace pickers

namespace commands {

// One page of the gallery list.
Outcome body_gallery_page(CallContext& ctx, const Args& args);
// Scans the given root (an allowed one) or the Pictures folder, which becomes a root.
boost::asio::awaitable<Outcome> body_gallery_open(CallContext& ctx, const Args& args);
// The picture fitted in 1600 × 1600, answered as raw bytes.
boost::asio::awaitable<Outcome> body_gallery_load(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_gallery_pick_folder(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_gallery_pick_file(CallContext& ctx, const Args& args);
// Remembers the first file's folder as the next start (saved with the settings).
boost::asio::awaitable<Outcome> body_pick_attach(CallContext& ctx, const Args& args);

}  // namespace commands
