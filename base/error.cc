/*
 * Builds base::Error values and renders them: io() pairs the caller's message with the strerror_r
 * text as its cause, with_cause links causes through a shared pointer to a const Error, and
 * display() walks that chain recursively.
 */
#include "base/error.h"

#include <cstring>

namespace base {

Error Error::io(std::string message, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The errno text becomes the cause, so display() gives "message: system text".
  return Error(std::move(message), ErrorKind::io).with_cause(Error(text, ErrorKind::io));
}

Error Error::with_cause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

Error Error::with_cause(Error cause) const& {
  Error copy = *this;
  // Copying first leaves *this and its existing cause untouched.
  return std::move(copy).with_cause(std::move(cause));
}

std::string Error::display() const {
  std::string out = message_;
  if (position_) {
    out += " at line ";
    out += std::to_string(position_->line);
    out += " column ";
    out += std::to_string(position_->column);
  }
  if (cause_) {
    out += ": ";
    // The recursion repeats this for every level, so the output reads "a: b: c".
    out += cause_->display();
  }
  return out;
}

}  // namespace base
