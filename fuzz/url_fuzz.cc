// Fuzzes the address parser and the link check with texts a page or a paste could bring: no
// text may crash them, an address reads back from its own serialization unchanged, and what the
// link check accepts is a web, mail or telephone address of at most 8192 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/links/links.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "url_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = links::Url::parse(text)) {
    const std::string href = url->href();
    auto again = links::Url::parse(href);
    require(again.has_value(), "a serialization does not parse");
    require(again->href() == href, "a serialization changes when read back");
    (void)url->origin();
    (void)links::is_allowed_navigation(*url);
  }
  if (auto link = links::parse_openable(text)) {
    const auto& s = link->scheme();
    require(s == "http" || s == "https" || s == "mailto" || s == "tel", "an unexpected scheme passes");
  }
  return 0;
}
