/*
 * Puts counting versions of the malloc family in front of glibc's own entry points. A new block
 * passes through note_allocation, which adds its size to one shared atomic total and raises the
 * high mark if needed; note_release subtracts it before the block goes back. The tarn_bench
 * functions read these two counters, and start_heap_peak must run before the work whose peak is
 * wanted.
 */
#include "heap_accounting.hpp"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

// Heap accounting for the whole program: every malloc family call (operator
// new ends there) goes through these, which keep the bytes in use and their
// high mark and hand the work to glibc.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<std::int64_t> heap_in_use{0};
std::atomic<std::int64_t> heap_high{0};

void* note_allocation(void* pointer) {
  if (pointer == nullptr) return pointer;
  // The usable size can exceed the request, but note_release can read the same figure back from
  // the pointer alone, so both sides balance without a stored size.
  const auto size = static_cast<std::int64_t>(malloc_usable_size(pointer));
  const auto now = heap_in_use.fetch_add(size, std::memory_order_relaxed) + size;
  auto peak = heap_high.load(std::memory_order_relaxed);
  // A failed exchange reloads peak: with now 150 and peak 100, another thread's 180 ends the loop
  // and stays.
  while (now > peak && !heap_high.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return pointer;
}
void note_release(void* pointer) {
  if (pointer != nullptr) {
    heap_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
  }
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) { return note_allocation(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) { return note_allocation(__libc_calloc(count, size)); }
void* realloc(void* pointer, std::size_t size) {
  // Counted out first, as the old block's size can't be read once it has been moved or freed.
  note_release(pointer);
  return note_allocation(__libc_realloc(pointer, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return note_allocation(__libc_memalign(alignment, size));
}
void* memalign(std::size_t alignment, std::size_t size) { return note_allocation(__libc_memalign(alignment, size)); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* pointer = note_allocation(__libc_memalign(alignment, size));
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void free(void* pointer) {
  note_release(pointer);
  __libc_free(pointer);
}
}

namespace tarn_bench {

std::int64_t heap_bytes() { return heap_in_use.load(); }

std::int64_t start_heap_peak() {
  const std::int64_t now = heap_in_use.load();
  heap_high.store(now);
  return now;
}

std::int64_t heap_peak() { return heap_high.load(); }

}  // namespace tarn_bench
