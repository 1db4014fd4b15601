/*
 * Assembles the embedded UI configuration (icons, Brotli-compressed assets sorted by path, and
 * script hashes), checks it once and serves from it. csp builds the Content-Security-Policy text,
 * find looks an asset up by path, and served_bytes decompresses one asset.
 */
#include "app/config/app_config.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace config {

// The policy is the head, then each script hash preceded by a space, then an optional nonce
// source, then the tail. Example: hashes h1 and h2 with nonce n give head + " h1 h2 'nonce-n'" +
// tail. An empty nonce adds nothing.
std::string AppConfig::csp(std::string_view nonce) const {
  std::string policy(kPolicyHead);
  for (std::string_view hash : script_hashes) {
    policy += ' ';
    policy += hash;
  }
  if (!nonce.empty()) {
    policy += " 'nonce-";
    policy += nonce;
    policy += '\'';
  }
  policy += kPolicyTail;
  return policy;
}

const UiAsset* AppConfig::find(std::string_view path) const {
  // The empty path and "/" both serve /index.html. The binary search needs assets sorted by path,
  // which build checks.
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const UiAsset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

base::Result<AppConfig> build() {
  AppConfig c;
  c.icon_128 = icon_128();
  c.icon_256 = icon_256();
  c.assets = ui_assets();
  c.script_hashes = ui_script_hashes();
  // Three checks in turn: an index page exists, the assets are sorted, and there is one hash per
  // .js asset.
  if (c.find("/index.html") == nullptr) return base::fail(base::Error("configuración: no hay index.html"));
  const bool sorted = std::is_sorted(c.assets.begin(), c.assets.end(),
                                     [](const UiAsset& a, const UiAsset& b) { return a.path < b.path; });
  if (!sorted) return base::fail(base::Error("configuración: tabla de recursos sin ordenar"));
  const auto scripts = std::count_if(c.assets.begin(), c.assets.end(),
                                     [](const UiAsset& a) { return a.path.ends_with(".js"); });
  if (static_cast<std::size_t>(scripts) != c.script_hashes.size()) {
    return base::fail(base::Error("configuración: los resúmenes no cubren los scripts"));
  }
  return c;
}

const AppConfig& app_config() {
  // The function-local static is built once, even with concurrent first callers. A failed check
  // prints its text and aborts, so no caller ever receives a partial config.
  static const AppConfig config = [] {
    auto built = build();
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().display().c_str());
      std::abort();
    }
    return *built;
  }();
  return config;
}

base::Result<std::string> served_bytes(const UiAsset& asset) {
  // The output is pre-sized to the recorded size, and size is passed in and out. A failed decode,
  // or a result of any other length, becomes an error naming the asset's path.
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.stored.size(),
                                              reinterpret_cast<const std::uint8_t*>(asset.stored.data()), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return base::fail(base::Error("brotli: " + std::string(asset.path)));
  }
  return out;
}

}  // namespace config
