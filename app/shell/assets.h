// The pages the shell serves under vokra-ui://localhost/: a table built into the program from
// a folder at build time. In builds with test hooks, VOKRA_TEST_ASSETS=DIR serves that folder
// in its place. "/" is "/index.html"; the type follows the extension.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedAsset {
  std::string_view path;
  std::string_view bytes;
};

std::span<const EmbeddedAsset> embedded_assets();

struct Asset {
  std::string type;
  std::string bytes;
};

// The asset at `path` (as the request names it, query and fragment already removed).
std::optional<Asset> find_asset(std::string_view path);

// The content type of a path by its extension; "application/octet-stream" when unknown.
std::string_view type_of(std::string_view path);

// The page's policy, sent with every HTML answer.
inline constexpr std::string_view kPagePolicy =
    "base-uri 'none'; connect-src ipc: http://ipc.localhost ws://127.0.0.1:*; "
    "default-src 'self'; font-src 'self' data:; form-action 'none'; "
    "img-src 'self' data: blob: thumb: http://thumb.localhost; media-src 'self' blob: data:; "
    "object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'";

}  // namespace shell
