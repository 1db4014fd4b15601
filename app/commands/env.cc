#include "app/commands/env.h"

#include <cstdlib>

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

}  // namespace commands
