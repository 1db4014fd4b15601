// The encoding group: hex and the three Base64 forms, between standard input and output.
#include <optional>

#include "base/encoding.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// Calls say tool::fail: base::fail is also found through the argument's namespace.

constexpr std::string_view kVariantUsage = "std|std-nopad|url-nopad";

// The one argument naming the Base64 form; nothing when it is missing, unknown or not alone.
std::optional<base::Base64> variant_arg(Args args) {
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "std") return base::Base64::standard;
  if (args[0] == "std-nopad") return base::Base64::standard_nopad;
  if (args[0] == "url-nopad") return base::Base64::url_nopad;
  return std::nullopt;
}

int b64_encode(const Command& self, Args args) {
  auto variant = variant_arg(args);
  if (!variant) return usage(self);
  const std::string in = read_stdin();
  write_line(base::base64_encode(base::as_bytes(in), *variant));
  return 0;
}

// Input is taken exactly as given: a trailing newline is a foreign character and fails,
// so that what passes here passes in the readers that use the same decoder.
int b64_decode(const Command& self, Args args) {
  auto variant = variant_arg(args);
  if (!variant) return usage(self);
  const std::string in = read_stdin();
  auto bytes = base::base64_decode(in, *variant);
  if (!bytes) return tool::fail(base::Error::wrap("base64", bytes.error()));
  write_out(base::as_text(*bytes));
  return 0;
}

int hex_encode(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  const std::string in = read_stdin();
  write_line(base::hex_encode(base::as_bytes(in)));
  return 0;
}

int hex_decode(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  const std::string in = read_stdin();
  auto bytes = base::hex_decode(in);
  if (!bytes) return tool::fail(base::Error::wrap("hex", bytes.error()));
  write_out(base::as_text(*bytes));
  return 0;
}

constexpr Command kEncodingCommands[] = {
    {"b64-encode", kVariantUsage, b64_encode},
    {"b64-decode", kVariantUsage, b64_decode},
    {"hex-encode", "", hex_encode},
    {"hex-decode", "", hex_decode},
};

}  // namespace

std::span<const Command> encoding_commands() { return kEncodingCommands; }

}  // namespace tool
