/*
 * Converts HostMsg and ViewerMsg to and from their JSON bodies with the tagged JSON writer and
 * reader. Each reading direction takes a policy that supplies the variant type, the index of its
 * Unknown fallback and the enum name used in error text.
 */
#include "screen/wire/msg.h"

#include "base/json/tagged.h"
#include "base/json/writer.h"

namespace screen::wire {

namespace {

template <class Msg>
struct PolicyOf {
  using Variant = typename Msg::Variant;
  // Unknown is the last alternative of both variants, so its index is the variant's size minus
  // one.
  static constexpr std::size_t kUnknown = std::variant_size_v<Variant> - 1;
  // The known variants are small and frequent: read in one pass when `op` comes first.
  template <class T>
  static constexpr bool kOnePass = !std::is_same_v<T, typename Msg::Unknown>;
};

struct HostPolicy : PolicyOf<HostMsg> {
  static constexpr std::string_view kEnumText = "internally tagged enum HostMsg";
};
struct ViewerPolicy : PolicyOf<ViewerMsg> {
  static constexpr std::string_view kEnumText = "internally tagged enum ViewerMsg";
};

// Visits whichever alternative is held and writes it through write_tagged, the same path for both
// message types.
template <class Variant>
void write(const Variant& v, std::string& out) {
  json::Writer w(out);
  std::visit([&](const auto& m) { json::write_tagged(w, m); }, v);
}

}  // namespace

void HostMsg::serialize(std::string& out) const { write(msg, out); }

base::Result<HostMsg> HostMsg::deserialize(std::span<const std::uint8_t> body) {
  auto v = json::TaggedReader<HostPolicy>::read_whole(body);
  // The reader's error is passed on unchanged, so its position information reaches the caller.
  if (!v) return base::fail(std::move(v).error());
  return HostMsg(std::move(*v));
}

void ViewerMsg::serialize(std::string& out) const { write(msg, out); }

base::Result<ViewerMsg> ViewerMsg::deserialize(std::span<const std::uint8_t> body) {
  auto v = json::TaggedReader<ViewerPolicy>::read_whole(body);
  if (!v) return base::fail(std::move(v).error());
  return ViewerMsg(std::move(*v));
}

}  // namespace screen::wire
