// The process environment as the start record reads it, behind an interface so that tests can
// hand in a table of variables instead of changing the process's own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's bytes; nothing when unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// getenv.
const Env& process_env();

// A fixed table of variables.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace commands
