// The application's fixed description: its identity, where its front-end comes from, the
// page's content security policy and the embedded asset store. Nothing of it is read at run
// time; `build` checks what the build embedded and is run once, before the shell starts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/config/assets.h"
#include "base/result.h"

namespace config {

inline constexpr std::string_view kProductName = "Vokra";
inline constexpr std::string_view kVersion = VOKRA_VERSION;
inline constexpr std::string_view kIdentifier = "com.zelmar.vokra";
inline constexpr std::string_view kPublisher = "Zelmar";
inline constexpr std::string_view kPackageName = "vokra-app";
inline constexpr std::string_view kDevUrl = "http://localhost:1450/";

// The page's policy before the script hashes and the nonce, directives in their order.
inline constexpr std::string_view kPolicyHead =
    "base-uri 'none'; connect-src ipc: http://ipc.localhost ws://127.0.0.1:*; "
    "default-src 'self'; font-src 'self' data:; form-action 'none'; "
    "img-src 'self' data: blob: thumb: http://thumb.localhost; media-src 'self' blob: data:; "
    "object-src 'none'; script-src 'self'";
inline constexpr std::string_view kPolicyTail = "; style-src 'self' 'unsafe-inline'";

inline constexpr std::string_view kNoSuchAsset = "no such asset";

struct AppConfig {
  std::string_view product_name = kProductName;
  std::string_view version = kVersion;
  std::string_view identifier = kIdentifier;
  std::string_view publisher = kPublisher;
  std::string_view package_name = kPackageName;
  std::string_view dev_url = kDevUrl;
  std::string_view icon_128;  // PNG bytes
  std::string_view icon_256;
  std::span<const UiAsset> assets;
  std::span<const std::string_view> script_hashes;

  // The policy of every HTML answer: one hash source per embedded script, then the nonce of
  // the scripts the shell injects ("" for none), in script-src only. style-src never gets an
  // addition: a nonce or hash there would make the browser drop 'unsafe-inline'.
  std::string csp(std::string_view nonce = {}) const;
  // The asset at an absolute path ("/" is "/index.html"), or nullptr.
  const UiAsset* find(std::string_view path) const;
  std::span<const UiAsset> list() const { return assets; }
};

// Builds the configuration from what the build embedded; fails when the table is unusable
// (no page, unsorted paths, a script count that differs from the hash count).
base::Result<AppConfig> build();

// The configuration built once for the process (the first call builds it; a failure ends
// the process).
const AppConfig& app_config();

// The bytes of an asset as served: its stored stream decompressed. Fails with "brotli" when
// the stream is damaged or its size differs from the table's.
base::Result<std::string> served_bytes(const UiAsset& asset);

}  // namespace config
