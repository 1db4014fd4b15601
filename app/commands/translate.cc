#include "app/commands/translate.h"

namespace commands {

std::optional<std::string> translate(std::string_view lang, std::string_view key) {
  (void)lang;
  (void)key;
  return std::nullopt;
}

}  // namespace commands
