/*
 * Exercises the configuration from both ends: a hand-made AppConfig shows how csp() places the
 * script hashes and the nonce, and the table from build() is checked asset by asset through find()
 * and served_bytes(). A stream that is not Brotli shows served_bytes() refusing instead of
 * returning bytes.
 */
#include "app/config/app_config.h"

#include <gtest/gtest.h>

#include <string>

namespace config {
namespace {

// Two hashes with no nonce must land after 'self' in script-src, in the given order, with
// style-src left exactly as kPolicyTail has it.
TEST(AppConfig, PolicyTakesHashesThenTheNonceInScriptSrcOnly) {
  constexpr std::string_view kHashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  AppConfig c;
  c.script_hashes = kHashes;
  EXPECT_EQ(c.csp(),
            "base-uri 'none'; connect-src ipc: http://ipc.localhost ws://127.0.0.1:*; default-src 'self'; "
            "font-src 'self' data:; form-action 'none'; img-src 'self' data: blob: thumb: http://thumb.localhost; "
            "media-src 'self' blob: data:; object-src 'none'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
            "style-src 'self' 'unsafe-inline'");
  const std::string with = c.csp("n0nce");
  EXPECT_NE(with.find("'sha256-BBB=' 'nonce-n0nce'; style-src 'self' 'unsafe-inline'"), std::string::npos);
  // The first and the last match agree only when "'nonce-" occurs once, so the nonce was added to
  // script-src and nowhere else.
  EXPECT_EQ(with.rfind("'nonce-"), with.find("'nonce-"));
}

TEST(AppConfig, BuiltTableServesEveryAssetAndThePageAtRoot) {
  auto built = build();
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->product_name, "Vokra");
  EXPECT_EQ(built->version, "0.5.3");
  EXPECT_EQ(built->identifier, "com.zelmar.vokra");
  EXPECT_TRUE(built->icon_128.starts_with("\x89PNG"));
  EXPECT_TRUE(built->icon_256.starts_with("\x89PNG"));
  const UiAsset* page = built->find("/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->type, "text/html");
  auto html = served_bytes(*page);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<html lang=\"en\" data-app=\"vokra\">"), std::string::npos);
  EXPECT_NE(html->find("<div id=\"app\"></div>"), std::string::npos);
  // Every listed asset must be found again at the same address, not merely an equal copy, and must
  // decompress to the size the table records.
  for (const auto& a : built->list()) {
    EXPECT_EQ(built->find(a.path), &a);
    auto bytes = served_bytes(a);
    ASSERT_TRUE(bytes) << a.path;
    EXPECT_EQ(bytes->size(), a.size);
  }
  EXPECT_EQ(built->find("/nope"), nullptr);
  // "/assets" is only a folder prefix of real paths, so a lookup by prefix must not match.
  EXPECT_EQ(built->find("/assets"), nullptr);
}

TEST(AppConfig, DamagedStreamIsRefused) {
  // The stored bytes are plain text rather than a Brotli stream, so decompression has to fail
  // whatever size is claimed.
  const UiAsset bad{"/x.js", "text/javascript", "not brotli", 5};
  EXPECT_FALSE(served_bytes(bad));
}

}  // namespace
}  // namespace config
