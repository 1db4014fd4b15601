// People's photos: the space's avatar set as data URLs, and a new photo (or none) for a person.
#include <optional>
#include <span>
#include <string>

#include "app/commands/bodies.h"
#include "app/commands/sync_frame.h"
#include "app/lib/app_state.h"
#include "base/encoding.h"
#include "core/client/publications/publications.h"
#include "core/model/unicode.h"

namespace commands {

Outcome body_avatars(CallContext& ctx, const Args& args) {
  json::Value items = json::Value::object();
  bool ok = false;
  if (spaces::ClientHandle c = spaces::get(*ctx.state->spaces, args.required<std::string>("space").value_or(""))) {
    if (auto set = client::avatars(*c)) {
      ok = true;
      // Later items replace earlier ones of the same person.
      for (const model::Avatar& a : set->items) {
        if (auto url = a.data_url()) items.set(a.person, std::move(*url));
      }
    }
  }
  json::Value out = json::Value::object();
  out.set("items", std::move(items));
  out.set("ok", ok);
  return out.to_string();
}

Outcome body_set_avatar(CallContext& ctx, const Args& args) {
  auto data = args.optional<std::string>("data");
  if (!data) return std::unexpected(std::move(data).error());
  // The picture is decoded before the space is looked up: bad text is "avatar_bad_image" first.
  std::optional<base::Bytes> picture;
  if (*data) {
    auto bytes = base::base64_decode(text::trim(**data), base::Base64::standard);
    if (!bytes) return std::unexpected(std::string(avatar::kErrBadImage));
    picture = std::move(*bytes);
  }
  const std::string person = args.required<std::string>("person").value_or("");
  return on_space(ctx, args, [&](client::Client& c) {
    std::optional<std::span<const std::uint8_t>> bytes;
    if (picture) bytes = std::span<const std::uint8_t>(*picture);
    return null_or_code(client::set_avatar(c, person, bytes));
  });
}

}  // namespace commands
