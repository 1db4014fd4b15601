/*
 * Allocates, moves and zeroes the buffer behind Secret, clearing it with sodium_memzero on
 * destruction and before a move overwrites it.
 */
#include "base/crypto/secret.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace crypto {

// A size of 0 still allocates 1 byte, so data() is never null for a sized Secret; the trailing ()
// zero-fills the buffer.
Secret::Secret(std::size_t size) : data_(new std::uint8_t[size == 0 ? 1 : size]()), size_(size) {}

Secret::Secret(std::span<const std::uint8_t> bytes) : Secret(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

Secret::~Secret() { wipe(); }

// The moved-from object is left with no buffer and size 0, so its destructor has nothing to wipe.
Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // The buffer being replaced is zeroed before it is released.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Secret::wipe() {
  // Default-constructed and moved-from objects have a null buffer and are skipped.
  if (data_) sodium_memzero(data_.get(), size_);
}

}  // namespace crypto
