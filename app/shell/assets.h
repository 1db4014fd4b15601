// The pages the shell serves under vokra-ui://localhost/: the front-end embedded in the
// application's configuration. In builds with test hooks, VOKRA_TEST_ASSETS=DIR serves that
// folder in its place (the shell's own tests use testdata/page so). "/" is "/index.html".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct Asset {
  std::string type;
  std::string bytes;
};

// The asset at `path` (as the request names it, query and fragment already removed).
std::optional<Asset> find_asset(std::string_view path);

// The content type of a path by its extension; "application/octet-stream" when unknown.
std::string_view type_of(std::string_view path);

// The page's policy, sent with every HTML answer: the configuration's, with the hashes of the
// embedded scripts and no nonce (the shell injects no script of its own).
std::string page_policy();

}  // namespace shell
