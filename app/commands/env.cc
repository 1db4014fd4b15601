#include "app/commands/env.h"

#include <cstdlib>

#include "base/json/reader.h"

namespace commands {
namespace {

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

const Env& process_env() {
  // Never destroyed: the runtime's detached threads may still read the environment while static
  // objects go at exit, and a destroyed object's call lands on the pure virtual.
  static const ProcessEnv* env = new ProcessEnv;
  return *env;
}

std::optional<std::string> text_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !json::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> split_at_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    out.emplace_back(text.substr(from, comma - from));
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

}  // namespace commands
