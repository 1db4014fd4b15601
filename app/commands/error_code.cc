/*
 * Turns a base::Error chain into the one string a command answers and words the operating system's
 * errno for the user.
 */
#include "app/commands/error_code.h"

#include <cstring>

namespace lib {

std::string error_text(const base::Error& e) {
  std::string text = e.message();
  for (const base::Error* c = e.cause(); c != nullptr; c = c->cause()) {
    text += ": ";
    text += c->message();
  }
  return text;
}

std::string error_code_of_text(std::string_view text) {
  // The admin refusal is tried before any code, so "solo un admin puede hacer esto, offline"
  // answers not_admin, not offline.
  if (text.find(kOnlyAdmin) != std::string_view::npos) return "not_admin";
  for (std::string_view code : kErrorCodes) {
    if (text.find(code) != std::string_view::npos) return std::string(code);
  }
  // No code matched: the whole joined text goes back unchanged, including the empty string.
  return std::string(text);
}

std::string error_code(const base::Error& e) { return error_code_of_text(error_text(e)); }

std::string system_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r: the text may be static and not in `buffer`.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  // For ENOENT this gives "No such file or directory (os error 2)".
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace lib
