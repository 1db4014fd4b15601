/*
 * Maps a request path to the bytes and content type the shell serves. find_asset turns "" and "/"
 * into "/index.html", then looks the path up in the embedded configuration. In builds with test
 * hooks and VOKRA_TEST_ASSETS set, it reads the path from that folder instead, with no fallback to
 * the configuration. type_of picks the type by extension.
 */
#include "app/shell/assets.h"

#include "app/config/app_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace shell {
namespace {

std::optional<Asset> from_folder(const std::filesystem::path& root, std::string_view path) {
  // Only plain names below the folder: no "..", no empty or hidden escape through links.
  std::filesystem::path relative = std::filesystem::path(std::string(path.substr(1))).lexically_normal();
  // The leading slash is dropped before normalizing, so "/a/../../x" becomes "../x" and is refused
  // here, as is a path that normalizes to nothing.
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
  std::ifstream in(root / relative, std::ios::binary);
  if (!in || std::filesystem::is_directory(root / relative)) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return Asset{std::string(type_of(path)), bytes.str()};
}

}  // namespace

std::string_view type_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".wasm", "application/wasm"},
      {".txt", "text/plain"}};
  for (auto [ext, type] : kTypes) {
    // Matching is case-sensitive and the first matching suffix wins, so "logo.PNG" gets
    // application/octet-stream.
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
#ifdef VOKRA_TEST_HOOKS
  if (const char* dir = std::getenv("VOKRA_TEST_ASSETS"); dir != nullptr && *dir != '\0') {
    return from_folder(dir, path);
  }
#endif
  const config::UiAsset* a = config::app_config().find(path);
  if (a == nullptr) return std::nullopt;
  auto bytes = config::served_bytes(*a);
  if (!bytes) return std::nullopt;
  return Asset{std::string(a->type), std::move(*bytes)};
}

std::string page_policy() { return config::app_config().csp(); }

}  // namespace shell
