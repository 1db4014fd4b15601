// The front-end's files as the build embeds them (tools/embed-ui writes the table from the
// Vite output): sorted by path, each stored Brotli-compressed with its content type and the
// size it has when served.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace config {

struct UiAsset {
  std::string_view path;    // "/index.html", "/assets/index-….js"
  std::string_view type;    // "text/html", "text/javascript", "font/woff2", ...
  std::string_view stored;  // the Brotli stream
  std::size_t size;         // bytes once decompressed
};

std::span<const UiAsset> ui_assets();
// "'sha256-…'" of every .js asset, sorted by that text.
std::span<const std::string_view> ui_script_hashes();
// The bundle icons as PNG files: 128 pixels, and 256 for doubled scales.
std::string_view icon_128();
std::string_view icon_256();

}  // namespace config
