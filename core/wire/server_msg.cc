/*
 * Reads server messages through a tagged reader set up by the policy below, and renders them for
 * logs. from_slice reads one whole body, and deserialize reads one message at a reader's cursor.
 * Both move the reader's variant into a ServerMsg or pass its error on.
 */
#include "core/wire/server_msg.h"

#include "base/json/tagged.h"

namespace wire {

// Shows the directory's body through the Directory kind and its signature as text.
void SignedDirectoryKind::diag(json::Diag& d, const model::SignedDirectory& v) {
  d.begin_record("SignedDirectory");
  d.field("body");
  json::Kind<model::Directory>::diag(d, v.body);
  d.field("sig");
  d.text(v.sig);
  d.end_record();
}

namespace {
struct ServerMsgPolicy {
  using Variant = ServerMsg::Variant;
  static constexpr std::string_view kEnumText = "internally tagged enum ServerMsg";
  // This is Unknown's index only while Unknown stays the last alternative of Variant.
  static constexpr std::size_t kUnknown = std::variant_size_v<Variant> - 1;
  // The anchor's bulk message, thousands of events in one frame.
  template <class T>
  static constexpr bool kOnePass = std::is_same_v<T, ServerMsg::Events>;
};
using Reader = json::TaggedReader<ServerMsgPolicy>;
}  // namespace

base::Result<ServerMsg> ServerMsg::deserialize(json::Reader& r) {
  auto v = Reader::read(r);
  if (!v) return base::fail(std::move(v).error());
  return ServerMsg(std::move(*v));
}

base::Result<ServerMsg> ServerMsg::from_slice(std::span<const std::uint8_t> body) {
  auto v = Reader::read_whole(body);
  if (!v) return base::fail(std::move(v).error());
  return ServerMsg(std::move(*v));
}

std::string ServerMsg::debug_text() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        // Unknown keeps no fields, so its text is just its name, "Unknown".
        if constexpr (std::is_same_v<T, Unknown>) {
          return std::string(T::kJsonName);
        } else {
          return json::diag_text(m);
        }
      },
      msg);
}

}  // namespace wire
