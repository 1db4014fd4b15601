/*
 * Supplies the hello label and capability list, and ClientMsg's tag name, writing and reading
 * back. Writing visits the held alternative and writes it tagged. Reading parses text into a JSON
 * value and checks that it is an object with a string `op`. read_op then walks the alternatives at
 * compile time and builds the one whose kOp matches from the same value.
 */
#include "core/wire/client_msg.h"

#include <array>

#include "base/json/errors.h"
#include "base/json/tagged.h"
#include "base/json/texts.h"
#include "base/json/value.h"

namespace wire {

std::string app_label() { return std::string("Vokra ") + VOKRA_VERSION; }

std::vector<std::string> session_caps() { return {"avatars", "endpoints"}; }

namespace {

// Reads the alternative named `op` out of an object; the `op` member itself is skipped as an
// unknown key by the record reader.
template <std::size_t I = 0>
base::Result<ClientMsg> read_op(std::string_view op, const json::Value& v) {
  // Reached only once no alternative matched. The error lists every kOp in variant order, in an
  // array built once at compile time.
  if constexpr (I == std::variant_size_v<ClientMsg::Op>) {
    static constexpr auto kOps = [] {
      std::array<std::string_view, std::variant_size_v<ClientMsg::Op>> ops{};
      [&]<std::size_t... J>(std::index_sequence<J...>) {
        ((ops[J] = std::variant_alternative_t<J, ClientMsg::Op>::kOp), ...);
      }(std::make_index_sequence<std::variant_size_v<ClientMsg::Op>>{});
      return ops;
    }();
    return base::fail(json::unknown_variant(op, kOps));
  } else {
    using T = std::variant_alternative_t<I, ClientMsg::Op>;
    if (op != T::kOp) return read_op<I + 1>(op, v);
    // Field-less alternatives such as InvitesList are built directly, so the object's other
    // members are never read.
    if constexpr (std::tuple_size_v<decltype(T::json_fields())> == 0) {
      return ClientMsg(T{});
    } else {
      auto m = json::from_value<T>(v);
      if (!m) return base::fail(std::move(m).error());
      return ClientMsg(std::move(*m));
    }
  }
}

}  // namespace

std::string_view ClientMsg::op_name() const {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kOp; }, op);
}

void ClientMsg::serialize(std::string& out) const {
  json::Writer w(out);
  std::visit([&](const auto& m) { json::write_tagged(w, m); }, op);
}

std::string ClientMsg::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

base::Result<ClientMsg> ClientMsg::from_str(std::string_view text) {
  auto v = json::Value::from_str(text);
  if (!v) return base::fail(std::move(v).error());
  // Checks run in a fixed order: not an object, then a missing op, then a non-string op. Each case
  // gives its own error.
  if (!v->is_object()) return base::fail(json::invalid_type(json::ValueView(*v).found(), "a ClientMsg object"));
  const json::Value* op = v->find("op");
  if (!op) return base::fail(json::missing_field("op"));
  if (!op->is_string()) {
    return base::fail(json::invalid_type(json::ValueView(*op).found(), json::text::kExpectVariantIdentifier));
  }
  return read_op(op->as_string(), *v);
}

}  // namespace wire
