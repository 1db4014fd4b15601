// test-mdns announce --instance NAME [--type T] [--host H] --port P --addr IP...
//                    [--txt K[=V]]... [--txt-hex HEX]... [--no-goodbye]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/test-mdns/announcer.h"

namespace {

int usage() {
  std::fputs(
      "usage: test-mdns announce --instance NAME [--type T] [--host H] --port P --addr IP...\n"
      "                          [--txt K[=V]]... [--txt-hex HEX]... [--no-goodbye]\n",
      stderr);
  return 2;
}

// Decodes each pair of hex digits into one byte, so "4142" gives "AB". An odd length or a pair
// strtol cannot read whole fails; out may then hold partial bytes, which the caller discards.
bool from_hex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair(hex.substr(i, 2));
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out += static_cast<char>(v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "announce") return usage();
  test_mdns::Service s;
  bool have_port = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-goodbye") {
      s.goodbye = false;
      continue;
    }
    // Every option but --no-goodbye takes the next argument as its value; a missing value prints
    // usage.
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--instance") {
      s.instance = v;
    } else if (a == "--type") {
      s.type = v;
    } else if (a == "--host") {
      s.host = v;
    } else if (a == "--port") {
      // Non-numeric text parses as 0, so it is rejected along with values outside 1 to 65535.
      const long p = std::strtol(v.c_str(), nullptr, 10);
      if (p <= 0 || p > 65535) return usage();
      s.port = static_cast<std::uint16_t>(p);
      have_port = true;
    } else if (a == "--addr") {
      s.addrs.push_back(v);
    } else if (a == "--txt") {
      s.txt.push_back(v);
    } else if (a == "--txt-hex") {
      std::string raw;
      if (!from_hex(v, raw)) return usage();
      s.txt.push_back(raw);
    } else {
      return usage();
    }
  }
  // An instance, a port and at least one address are required.
  if (s.instance.empty() || !have_port || s.addrs.empty()) return usage();
  // The final dot is appended because the announcer writes and compares names in fully qualified
  // form: "_x._tcp.local" becomes "_x._tcp.local.".
  if (s.type.empty() || s.type.back() != '.') s.type += '.';
  if (!s.host.empty() && s.host.back() != '.') s.host += '.';
  return test_mdns::announce(s);
}
