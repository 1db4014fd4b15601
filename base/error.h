// base::Error: what every fallible operation of Vokra reports.
//
// An error is the system's own message text (kept verbatim: callers and tests compare it), a
// small kind tag that tells where it came from, an optional position in a text input (reading
// errors of the JSON readers), and an optional cause. display() joins them:
//   "message at line L column C: cause: cause".
// Errors are plain values; copying one shares its (immutable) cause chain.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace base {

enum class ErrorKind : unsigned char {
  generic,
  io,     // the operating system refused (the cause carries strerror's text)
  json,   // a JSON text or record could not be read
  store,  // the local database
  crypto,
  net,
  cancelled,  // an asynchronous operation was cancelled by its caller (Asio's operation_aborted)
};

// Where in a text input an error was found: line = 1 + line feeds before the point,
// column = bytes from the start of that line.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const TextPosition&) const = default;
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic)
      : message_(std::move(message)), kind_(kind) {}

  // An I/O error: `message` says what failed, the cause is strerror(errnum).
  static Error io(std::string message, int errnum);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const std::optional<TextPosition>& position() const { return position_; }
  const Error* cause() const { return cause_.get(); }

  // Returns this error with `cause` as its cause (replacing any it had).
  Error with_cause(Error cause) &&;
  Error with_cause(Error cause) const&;
  Error with_position(TextPosition p) && {
    position_ = p;
    return std::move(*this);
  }
  void set_position(TextPosition p) { position_ = p; }

  // "message", with " at line L column C" when positioned, then ": " and the cause's display.
  std::string display() const;

  // Wraps `cause` under a new message: Error::wrap("leer marco", e).
  static Error wrap(std::string message, Error cause, ErrorKind kind = ErrorKind::generic) {
    return Error(std::move(message), kind).with_cause(std::move(cause));
  }

 private:
  std::string message_;
  ErrorKind kind_;
  std::optional<TextPosition> position_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace base
