// Fuzzes the mDNS browser's DNS message reader on arbitrary packets, as anyone on the local
// network may send them: no input may crash it, and every name it reads back must fit the
// wire form again (at most 255 bytes, labels of 1 to 63 bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "net/discovery/dns/message.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mdns_packet_fuzz: %s\n", what);
    std::abort();
  }
}

void check_name(const std::string& name) {
  if (name == ".") return;
  auto q = dns::write_query({{name, dns::kTypeA}});
  require(q.has_value(), "a name read does not write back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = dns::read_message(std::span<const std::uint8_t>(data, size));
  if (!m) {
    require(size < 12, "a full header was refused");
    return 0;
  }
  for (const dns::Record& r : m->records) {
    check_name(r.name);
    if (r.type == dns::kTypePtr || r.type == dns::kTypeSrv) check_name(r.target);
    std::size_t txt_bytes = 0;
    for (const auto& s : r.txt) txt_bytes += 1 + s.size();
    require(txt_bytes <= size, "TXT strings larger than the packet");
  }
  return 0;
}
