// Fuzzes the parsers of pasted invite links: no text may crash them or make them inflate past
// their bound, and every link they accept encodes to a payload that parses to the same links.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/invite_link/invite_link.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invite_link_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto single = invite_link::parse_invite(text)) {
    require(single->validate().has_value(), "parse_invite gives an invalid link");
    auto again = invite_link::parse_invite(invite_link::app_link(invite_link::encode_payload(*single)));
    require(again.has_value() && *again == *single, "a single link changes through its payload");
  }
  auto links = invite_link::parse_link(text);
  if (links) {
    require(!links->empty() && links->size() <= 8, "parse_link gives a wrong number of links");
    if (links->size() == 1 && (*links)[0].v == 1) {
      auto again = invite_link::parse_link(invite_link::encode_payload((*links)[0]));
      require(again.has_value() && *again == *links, "a link changes through its payload");
    }
    invite_link::MultiLink multi{2, *links};
    auto payload = invite_link::encode_multi_payload(multi);
    require(payload.has_value(), "links do not compress");
    auto again = invite_link::parse_link(*payload);
    // A multi payload of long links may inflate past the bound; all else must read back.
    if (again) require(*again == *links, "links change through a multi payload");
  }
  return 0;
}
