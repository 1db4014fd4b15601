// The crypto group: BLAKE3 digests of standard input (as `b3sum --no-names` prints them) and
// new random ids.
#include <sodium.h>

#include <string>

#include "base/crypto/blake3.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

constexpr std::string_view kBadKey = "--keyed: se espera una llave de 32 bytes en hexadecimal";

// blake3 [--keyed KEYHEX | --derive-key CONTEXT]: the digest of all of standard input.
int run_blake3(const Command& self, Args args) {
  crypto::Blake3 hasher;
  if (args.size() == 2 && args[0] == "--keyed") {
    auto key = base::hex_decode(args[1]);
    if (!key) return tool::fail(base::Error::wrap(std::string(kBadKey), key.error()));
    if (key->size() != 32) {
      sodium_memzero(key->data(), key->size());
      return tool::fail(base::Error(std::string(kBadKey))
                      .with_cause(base::Error(std::to_string(key->size()) + " bytes")));
    }
    hasher = crypto::Blake3::keyed(std::span<const std::uint8_t, 32>(key->data(), 32));
    sodium_memzero(key->data(), key->size());
  } else if (args.size() == 2 && args[0] == "--derive-key") {
    hasher = crypto::Blake3::derive_key(args[1]);
  } else if (!args.empty()) {
    return usage(self);
  }
  hasher.update(read_stdin());
  write_line(base::hex_encode(hasher.finalize()));
  return 0;
}

// new-id: a new random id (16 lower-case hex digits).
int run_new_id(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  write_line(base::new_id());
  return 0;
}

constexpr Command kCryptoCommands[] = {
    {"blake3", "[--keyed KEYHEX | --derive-key CONTEXT]", run_blake3},
    {"new-id", "", run_new_id},
};

}  // namespace

std::span<const Command> crypto_commands() { return kCryptoCommands; }

}  // namespace tool
