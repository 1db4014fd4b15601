// For benchmarks: counts the heap allocations of the whole process (C++ and C, SQLite's
// included) by standing in for malloc, calloc and realloc in front of glibc's own. Include it
// in exactly one source of a benchmark program; a benchmark reads the count before and after
// its loop and reports allocations per iteration.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
}

namespace bench {

inline std::atomic<std::uint64_t> g_allocations{0};

inline std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace bench

extern "C" {
void* malloc(std::size_t size) {
  bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}
