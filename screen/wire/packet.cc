/*
 * Splits one packet stream's bytes into the fixed media header and the rest as payload, copying
 * the payload once.
 */
#include "screen/wire/packet.h"

#include <string>

namespace screen::wire {

base::Result<Packet> read_packet(std::span<const std::uint8_t> bytes) {
  auto header = base::read_media_header(bytes);
  if (!header) return base::fail(base::Error(std::string(kShortHeader)));
  auto rest = bytes.subspan(base::kMediaHeaderSize);
  return Packet{*header, base::Bytes(rest.begin(), rest.end())};
}

}  // namespace screen::wire
