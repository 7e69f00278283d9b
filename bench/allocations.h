// Counts every allocation of a benchmark program, ours and the C libraries'
// (libbson, OpenSSL) alike: glibc lets the program provide malloc. Include it
// in the one source file of a benchmark program.
#pragma once

#include <atomic>
#include <cstddef>

inline std::atomic<long> allocations{0};

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t m);
void* __libc_realloc(void* p, size_t n);
void* malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
