/*
 * Converts UpdateState to and from the JSON object the front-end reads. serialize_update_state
 * writes the "state" tag from tag() and then the chosen variant's members. parse_update_state
 * parses the text, requires an object and reads "state". Members then reads the members for that
 * tag, keeping only the first failure. result() is checked once, so a state is built even from bad
 * members and then thrown away.
 */
#include <type_traits>

#include "app/update/service.h"

namespace update {
namespace {

using S = UpdateState;

// An absent optional becomes JSON null rather than a missing member, so "kind" and "page" always
// appear.
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// The members of one object read back. A read that fails gives an empty value and keeps the
// first failure, naming its member, for the caller to check once.
class Members {
 public:
  // Members keeps only a reference, so the json::Value must outlive it.
  explicit Members(const json::Value& v) : v_(v) {}

  std::string text(std::string_view key) {
    const json::Value* m = v_.find(key);
    if (m == nullptr || !m->is_string()) {
      fail(key, "un texto");
      return {};
    }
    return std::string(m->as_string());
  }
  std::optional<std::string> opt_text(std::string_view key) {
    const json::Value* m = v_.find(key);
    // A missing member and a null one both give nothing. A present value of another type falls
    // through to text() and fails there.
    if (m == nullptr || m->is_null()) return std::nullopt;
    return text(key);
  }
  bool boolean(std::string_view key) {
    const json::Value* m = v_.find(key);
    if (m == nullptr || !m->is_bool()) {
      fail(key, "un booleano");
      return {};
    }
    return m->as_bool();
  }
  std::uint64_t u64(std::string_view key) {
    const json::Value* m = v_.find(key);
    // Negative or fractional numbers fail. For example, "done":-1 is refused.
    if (m == nullptr || !m->is_number() || !m->as_number().is_u64()) {
      fail(key, "un entero sin signo");
      return {};
    }
    return m->as_number().u64();
  }
  std::optional<std::uint64_t> opt_u64(std::string_view key) {
    const json::Value* m = v_.find(key);
    if (m == nullptr || m->is_null()) return std::nullopt;
    return u64(key);
  }
  std::int64_t i64(std::string_view key) {
    const json::Value* m = v_.find(key);
    if (m != nullptr && m->is_number()) {
      const json::Number& n = m->as_number();
      // An unsigned value is taken only up to INT64_MAX. Otherwise the signed form is tried;
      // "at":17 reads as 17.
      if (n.is_u64() && n.u64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u64());
      if (n.is_i64()) return n.i64();
    }
    fail(key, "un entero");
    return 0;
  }

  // The state read, or the first failure.
  base::Result<UpdateState> result(UpdateState s) {
    // Any recorded failure wins, even though s was built from the empty values of failed reads.
    if (error_) return base::fail(*error_);
    return s;
  }

 private:
  void fail(std::string_view key, std::string_view wanted) {
    // Only the first failure is kept, so the message names the earliest member that went wrong.
    if (!error_) {
      error_ = base::Error("estado de actualización: \"" + std::string(key) + "\" debe ser " + std::string(wanted));
    }
  }
  const json::Value& v_;
  std::optional<base::Error> error_;
};

base::Result<UpdateState> read_state(const json::Value& v) {
  if (!v.is_object()) return base::fail(base::Error("estado de actualización: se esperaba un objeto"));
  Members m(v);
  // When "state" is missing or is not text, the tag is empty, no branch below matches, and the
  // failure is recorded.
  const std::string tag = m.text("state");
  // Braced lists read their members left to right, so the first failure is the first member's.
  if (tag == "idle") return m.result(S::Idle{});
  if (tag == "checking") return m.result(S::Checking{});
  if (tag == "upToDate") return m.result(S::UpToDate{m.i64("at")});
  if (tag == "available") {
    return m.result(S::Available{m.text("version"), m.text("notes"), m.opt_text("kind"), m.opt_text("page"),
                                 m.opt_u64("size"), m.boolean("important")});
  }
  if (tag == "downloading") return m.result(S::Downloading{m.text("version"), m.u64("done"), m.u64("total")});
  if (tag == "ready") {
    return m.result(S::Ready{m.text("version"), m.text("path"), m.text("notes"), m.boolean("important")});
  }
  if (tag == "failed") return m.result(S::Failed{m.text("error")});
  // A failure recorded while reading "state" is reported in place of "unknown state". Idle is only
  // a carrier for the check.
  if (auto missing = m.result(S::Idle{}); !missing) return missing;
  // For example, "later" reads as estado desconocido "later".
  return base::fail(base::Error("estado de actualización: estado desconocido \"" + tag + "\""));
}

}  // namespace

std::string_view UpdateState::tag() const {
  static constexpr std::string_view kTags[] = {"idle",        "checking", "upToDate", "available",
                                               "downloading", "ready",    "failed"};
  // The table must follow the order of the Variant's alternatives, since index() selects the name.
  return kTags[value.index()];
}

json::Value serialize_update_state(const UpdateState& s) {
  json::Value out = json::Value::object();
  // "state" is set for every variant. Idle and Checking add nothing else.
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
          // A size that is absent is written null, like the optional texts.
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
  // A JSON syntax error is passed through with the reader's text unchanged.
  if (!v) return base::fail(v.error());
  return read_state(*v);
}

}  // namespace update
