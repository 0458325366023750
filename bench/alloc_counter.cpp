// Replaces the global allocation functions of a benchmark program so it can
// report allocations per call. Linked into the benchmarks that need it.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/alloc_counter.h"

namespace {

// Relaxed ordering is enough here: the number is a tally and no other data is published through
// it, while the atomic add still loses no count when several threads allocate at once.
std::atomic<std::uint64_t> g_allocs{0};

void* counted_alloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which or_throw() would take for a failed allocation, so an empty
  // request asks for one byte.
  return std::malloc(n ? n : 1);
}

void* counted_alloc(std::size_t n, std::align_val_t al) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(al);
  // The size is rounded up to a multiple of the alignment, as C11 asks of aligned_alloc: 40 bytes
  // at alignment 32 become 64.
  return std::aligned_alloc(a, (n + a - 1) / a * a);
}

// Used by the throwing forms of operator new; the nothrow forms hand the null back to their
// caller.
void* or_throw(void* p) {
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// The total covers all threads and does not fall when memory is freed, so a caller takes the
// difference of two readings.
std::uint64_t lx_bench_allocations() { return g_allocs.load(std::memory_order_relaxed); }

void* operator new(std::size_t n) { return or_throw(counted_alloc(n)); }
void* operator new[](std::size_t n) { return or_throw(counted_alloc(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(counted_alloc(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(counted_alloc(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, a);
}
// free() takes back memory from both malloc and aligned_alloc, so the forms of delete can ignore
// size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
