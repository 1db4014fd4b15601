// Reading a small file that holds a secret (key files, the protector's master key) straight into
// a wiped buffer.
#pragma once

#include <filesystem>
#include <optional>

#include "base/crypto/secret.h"
#include "base/result.h"

namespace crypto {

// At most `max_len` bytes of the file; nothing when it does not exist; otherwise the I/O error
// ("leer " + path).
base::Result<std::optional<Secret>> read_secret_file(const std::filesystem::path& path,
                                                     std::size_t max_len);

}  // namespace crypto
