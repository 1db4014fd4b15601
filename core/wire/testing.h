// Helpers of the wire tests and benchmarks: running coroutines to completion on an
// io_context, and byte sources and sinks over strings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/wire/blob.h"

namespace wire::testing {

// Runs `a` (and anything else spawned on `io`) until the context runs out of work.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

inline std::span<const std::byte> as_span(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// `n` as the 4-byte big-endian length that starts a frame.
inline std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// `body` as one frame: its length, then its bytes.
inline std::string framed(const std::string& body) {
  return be32(static_cast<std::uint32_t>(body.size())) + body;
}

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  asio::awaitable<base::Result<std::size_t>> read(std::span<std::byte> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StringSink : public ByteSink {
 public:
  asio::awaitable<base::Result<void>> write(std::span<const std::byte> buf) override {
    data.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return base::Result<void>{};
  }
  std::string data;
};

}  // namespace wire::testing
