#include "call/wire/msg.h"

#include <type_traits>

#include "base/json/tagged.h"
#include "base/json/writer.h"

namespace call::wire {

namespace {

struct MsgPolicy {
  using Variant = Msg;
  static constexpr std::string_view kEnumText = "internally tagged enum Msg";
  static constexpr std::size_t kUnknown = std::variant_size_v<Msg> - 1;
  // Control messages are small and frequent: read in one pass when `op` comes first.
  template <class T>
  static constexpr bool kOnePass = !std::is_same_v<T, Unknown>;
};

}  // namespace

void serialize(const Msg& m, std::string& out) {
  json::Writer w(out);
  std::visit([&](const auto& v) { json::write_tagged(w, v); }, m);
}

std::string serialize(const Msg& m) {
  std::string out;
  out.reserve(128);
  serialize(m, out);
  return out;
}

base::Result<Msg> parse_msg(std::span<const std::uint8_t> body) {
  return json::TaggedReader<MsgPolicy>::read_whole(body);
}

}  // namespace call::wire
