// A message's attachments for the desktop: fetched into the space's plain copy, then shown as a
// picture, dragged out, opened with the desktop's program or saved where the user chooses.
//
// The space's own copy is never handed to another program: opening copies it into a fresh
// private folder first. Saving writes a temporary sibling and renames it over the target, so a
// failed copy never leaves a partial file in place of the user's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/table.h"
#include "base/result.h"
#include "core/model/content.h"

namespace client {
class Client;
}

namespace commands {

inline constexpr std::chrono::seconds kFetchLimit{90};
inline constexpr std::uint64_t kMaxImageData = 41943040;  // 40 MiB
inline constexpr std::string_view kErrNotImage = "not_image";
inline constexpr std::string_view kErrTimeout = "timeout";
inline constexpr std::string_view kSaveTitle = "Save as";

// The plain copy's path as text; "no_space", else the fetch's error code.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_file(lib::AppState& state,
                                                                             std::string_view space,
                                                                             model::FileRef file);

// The plain copy's path within `limit`, else "timeout" (the fetch is stopped; it only ever
// wrote its ".part" file); a fetch error as its code.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> local_file(
    std::shared_ptr<client::Client> c, model::FileRef file, std::chrono::milliseconds limit = kFetchLimit);

// A picture small enough for a data URL: mime of at least 6 bytes beginning "image/" (case
// matters) and at most 40 MiB.
bool fits_image_data(const model::FileRef& file);

// Copies `src` over `target` through a temporary sibling, flushed and renamed; without a
// sibling (a folder that takes no new file) straight onto the target. Fails with the system's
// text; the target stays as it was unless the copy went straight.
base::Result<void> copy_replacing(const std::filesystem::path& src, const std::filesystem::path& target);

boost::asio::awaitable<Outcome> body_drag_path(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_image_data(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_open_file(CallContext& ctx, const Args& args);
boost::asio::awaitable<Outcome> body_save_file(CallContext& ctx, const Args& args);

}  // namespace commands
