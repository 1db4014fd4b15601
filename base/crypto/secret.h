// crypto::Secret: bytes that must not outlive their use (keys, seeds, shared secrets).
// The buffer is allocated once, never copied, and overwritten with zeros when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace crypto {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size);
  explicit Secret(std::span<const std::uint8_t> bytes);
  ~Secret();

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

  // A fixed-size view; the caller has checked size() == 32.
  std::span<const std::uint8_t, 32> span32() const {
    return std::span<const std::uint8_t, 32>(data_.get(), 32);
  }

 private:
  void wipe();
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace crypto
