// The one reader of a process's standard input (or of any fd, for tests): helper records for
// the viewer and the call engine, text lines for the share command reader. Owning the Stdin
// is what holding the standard-input lock means: one thread creates it and reads through it
// until the end. After the end or an error the stream cannot be resynchronised: stop reading.
// Thread-compatible; the fd stays open (the caller owns it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "screen-helper/pipe/record.h"

namespace helper_pipe {

inline constexpr std::size_t kMaxLine = 65536;

class Stdin {
 public:
  explicit Stdin(int fd = 0) : fd_(fd) {}
  Stdin(const Stdin&) = delete;
  Stdin& operator=(const Stdin&) = delete;

  // The next record; nothing at the end of the input, also when it ends inside the 5-byte
  // head. Fails with "registro demasiado grande" for a length above 16 MiB (no payload byte
  // read) and with "fin de la entrada dentro de un registro" when the input ends inside a
  // payload; a failing read gives "leer la entrada" with the system's reason.
  base::Result<std::optional<Record>> read_record();

  // The next line without its "\n" and one "\r" before it; a last line without "\n" counts.
  // A line longer than 65536 bytes is consumed to its "\n" and skipped. Nothing at the end of
  // the input; a line that is not UTF-8 fails with "línea no es UTF-8".
  base::Result<std::optional<std::string>> read_line();

 private:
  // Fills the buffer when it is empty; false at the end of the input.
  base::Result<bool> fill();
  // Copies up to out.size() bytes; the count copied before the input ended.
  base::Result<std::size_t> read_exact(std::span<std::uint8_t> out);

  int fd_;
  std::array<std::uint8_t, 64 * 1024> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace helper_pipe
