#include <type_traits>

#include "app/update/service.h"

namespace update {
namespace {

using S = UpdateState;

json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// The members of one object read back, each failure naming its member.
class Members {
 public:
  explicit Members(const json::Value& v) : v_(v) {}

  base::Result<std::string> text(std::string_view key) const {
    const json::Value* m = v_.find(key);
    if (m == nullptr || !m->is_string()) return fail(key, "un texto");
    return m->as_string();
  }
  base::Result<std::optional<std::string>> opt_text(std::string_view key) const {
    const json::Value* m = v_.find(key);
    if (m == nullptr || m->is_null()) return std::optional<std::string>();
    if (!m->is_string()) return fail(key, "un texto o null");
    return std::optional<std::string>(m->as_string());
  }
  base::Result<bool> boolean(std::string_view key) const {
    const json::Value* m = v_.find(key);
    if (m == nullptr || !m->is_bool()) return fail(key, "un booleano");
    return m->as_bool();
  }
  base::Result<std::uint64_t> u64(std::string_view key) const {
    const json::Value* m = v_.find(key);
    if (m == nullptr || !m->is_number() || !m->as_number().is_u64()) return fail(key, "un entero sin signo");
    return m->as_number().u64();
  }
  base::Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const {
    const json::Value* m = v_.find(key);
    if (m == nullptr || m->is_null()) return std::optional<std::uint64_t>();
    auto n = u64(key);
    if (!n) return base::fail(n.error());
    return std::optional<std::uint64_t>(*n);
  }
  base::Result<std::int64_t> i64(std::string_view key) const {
    const json::Value* m = v_.find(key);
    if (m == nullptr || !m->is_number()) return fail(key, "un entero");
    const json::Number& n = m->as_number();
    if (n.is_u64() && n.u64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u64());
    if (n.is_i64()) return n.i64();
    return fail(key, "un entero");
  }

 private:
  static std::unexpected<base::Error> fail(std::string_view key, std::string_view wanted) {
    return base::fail(base::Error("estado de actualización: \"" + std::string(key) + "\" debe ser " + std::string(wanted)));
  }
  const json::Value& v_;
};

// Unwraps each member read, returning its error from the enclosing function.
#define UPDATE_TRY(var, expr)                 \
  auto var##_r = (expr);                      \
  if (!var##_r) return base::fail(var##_r.error()); \
  auto var = std::move(*var##_r)

base::Result<UpdateState> read_state(const json::Value& v) {
  if (!v.is_object()) return base::fail(base::Error("estado de actualización: se esperaba un objeto"));
  const Members m(v);
  UPDATE_TRY(tag, m.text("state"));
  if (tag == "idle") return UpdateState(S::Idle{});
  if (tag == "checking") return UpdateState(S::Checking{});
  if (tag == "upToDate") {
    UPDATE_TRY(at, m.i64("at"));
    return UpdateState(S::UpToDate{at});
  }
  if (tag == "available") {
    UPDATE_TRY(version, m.text("version"));
    UPDATE_TRY(notes, m.text("notes"));
    UPDATE_TRY(kind, m.opt_text("kind"));
    UPDATE_TRY(page, m.opt_text("page"));
    UPDATE_TRY(size, m.opt_u64("size"));
    UPDATE_TRY(important, m.boolean("important"));
    return UpdateState(S::Available{version, notes, kind, page, size, important});
  }
  if (tag == "downloading") {
    UPDATE_TRY(version, m.text("version"));
    UPDATE_TRY(done, m.u64("done"));
    UPDATE_TRY(total, m.u64("total"));
    return UpdateState(S::Downloading{version, done, total});
  }
  if (tag == "ready") {
    UPDATE_TRY(version, m.text("version"));
    UPDATE_TRY(path, m.text("path"));
    UPDATE_TRY(notes, m.text("notes"));
    UPDATE_TRY(important, m.boolean("important"));
    return UpdateState(S::Ready{version, path, notes, important});
  }
  if (tag == "failed") {
    UPDATE_TRY(error, m.text("error"));
    return UpdateState(S::Failed{error});
  }
  return base::fail(base::Error("estado de actualización: estado desconocido \"" + tag + "\""));
}

#undef UPDATE_TRY

}  // namespace

std::string_view UpdateState::tag() const {
  static constexpr std::string_view kTags[] = {"idle",        "checking", "upToDate", "available",
                                               "downloading", "ready",    "failed"};
  return kTags[value.index()];
}

json::Value serialize_update_state(const UpdateState& s) {
  json::Value out = json::Value::object();
  out.set("state", s.tag());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, S::UpToDate>) {
          out.set("at", v.at);
        } else if constexpr (std::is_same_v<V, S::Available>) {
          out.set("version", v.version);
          out.set("notes", v.notes);
          out.set("kind", opt_text(v.kind));
          out.set("page", opt_text(v.page));
          out.set("size", v.size ? json::Value(*v.size) : json::Value(nullptr));
          out.set("important", v.important);
        } else if constexpr (std::is_same_v<V, S::Downloading>) {
          out.set("version", v.version);
          out.set("done", v.done);
          out.set("total", v.total);
        } else if constexpr (std::is_same_v<V, S::Ready>) {
          out.set("version", v.version);
          out.set("path", v.path);
          out.set("notes", v.notes);
          out.set("important", v.important);
        } else if constexpr (std::is_same_v<V, S::Failed>) {
          out.set("error", v.error);
        }
      },
      s.value);
  return out;
}

base::Result<UpdateState> parse_update_state(std::string_view text) {
  auto v = json::Value::from_str(text);
  if (!v) return base::fail(v.error());
  return read_state(*v);
}

}  // namespace update
