// The device group: sealed boxes, device keys and identities, pairing, signed events and names.
// Commands that print or take secrets exist for tests against independent implementations.
#include <sodium.h>

#include <string>

#include "core/base/encoding.h"
#include "core/crypto/sealed_box.h"
#include "core/crypto/secret.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// A 32-byte key given in hex on the command line, wiped when done.
core::Result<crypto::Secret> key_arg(std::string_view hex) {
  auto bytes = core::hex_decode(hex);
  if (!bytes) return core::fail(core::Error::wrap("hex", bytes.error()));
  crypto::Secret key(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  if (key.size() != 32) return core::fail(core::Error("llave de 32 bytes"));
  return key;
}

// seal BOXPUBHEX AAD: standard input sealed to the box key, raw box on standard output.
int run_seal(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto pk = key_arg(args[0]);
  if (!pk) return tool::fail(pk.error());
  auto box = crypto::sealed_box_seal(pk->span32(), core::as_bytes(read_stdin()),
                                     core::as_bytes(args[1]));
  if (!box) return tool::fail(box.error());
  write_out(core::as_text(*box));
  return 0;
}

// unseal BOXSECRETHEX AAD: a raw box on standard input, its plaintext on standard output.
int run_unseal(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto sk = key_arg(args[0]);
  if (!sk) return tool::fail(sk.error());
  auto plain =
      crypto::sealed_box_open(sk->span32(), core::as_bytes(read_stdin()), core::as_bytes(args[1]));
  if (!plain) return tool::fail(plain.error());
  write_out(core::as_text(plain->span()));
  return 0;
}

constexpr Command kCommands[] = {
    {"seal", "BOXPUBHEX AAD", run_seal},
    {"unseal", "BOXSECRETHEX AAD", run_unseal},
};

}  // namespace

std::span<const Command> device_commands() { return kCommands; }

}  // namespace tool
