// A small mDNS announcer for tests: it publishes one DNS-SD service instance and answers the
// queries for it, writing every packet with its own code (not the browser's), so that a fault
// of the browser's reader cannot agree with itself.
//
// It answers PTR queries for its type and for "_services._dns-sd._udp.local.", and SRV, TXT, A
// and AAAA queries for its instance and host, each with one multicast response (IP TTL 255)
// holding all its records; it announces itself twice at start, 1 s apart, and on stop sends
// the same records with TTL 0 (goodbyes) unless told not to. Addresses go out as given,
// duplicates and link-local ones included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_mdns {

struct Service {
  std::string instance;                     // one label, e.g. "a1"
  std::string type = "_vokra._udp.local.";  // with the final dot
  std::string host;                         // empty: instance + ".local."
  std::uint16_t port = 0;
  std::vector<std::string> addrs;           // IPv4 or IPv6 texts
  std::vector<std::string> txt;             // raw character-strings
  bool goodbye = true;
};

// The response packet announcing `s` with `ttl` on every record. Fails (empty) when an
// address or name cannot be written.
std::vector<std::uint8_t> response_packet(const Service& s, std::uint32_t ttl, std::string& error);

// Whether `packet` is a query asking for any of `s`'s names.
bool asks_for(const std::vector<std::uint8_t>& packet, const Service& s);

// Runs until SIGTERM or SIGINT; returns the process exit code. Errors go to stderr.
int announce(const Service& s);

}  // namespace test_mdns
