// The process environment as the start record reads it, behind an interface so that tests can
// hand in a table of variables instead of changing the process's own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's bytes; nothing when unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// getenv.
const Env& process_env();

// The process's variable `name` when it is set and valid UTF-8.
std::optional<std::string> text_var(const char* name);

// `text` cut at every comma, the pieces as they are (empty ones kept).
std::vector<std::string> split_at_commas(std::string_view text);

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
