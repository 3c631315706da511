/*
 * Replaces the global operator new and delete for the whole binary. The throwing and nothrow forms
 * of new meet in one function, which first uses up the calling thread's pending failures, then
 * counts large requests and takes memory from the C heap. The deletes hand that memory back with
 * free.
 */
#include "tests/support/failing_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace support {
namespace {

// Per thread, so failures asked for by a test do not hit allocations on other threads.
thread_local std::size_t to_fail = 0;
std::atomic<std::size_t> large{0};

void *allocate(std::size_t size, std::size_t alignment = 0) {
  if (to_fail > 0) {
    --to_fail;
    throw std::bad_alloc();
  }
  if (size >= std::size_t{256} * 1024)
    large.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for 0 bytes, which would read as a failure below.
  if (size == 0)
    size = 1;
  // aligned_alloc gets a multiple of the alignment: 100 bytes at 64 become 128.
  void *p = alignment
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  if (!p)
    throw std::bad_alloc();
  return p;
}

} // namespace

// Replaces what is left of an earlier count; 0 cancels it.
void fail_allocations(std::size_t count) {
  to_fail = count;
}

std::size_t allocations_to_fail() {
  return to_fail;
}

std::size_t large_allocations() {
  return large.load(std::memory_order_relaxed);
}

} // namespace support

void *operator new(std::size_t size) {
  return support::allocate(size);
}
void *operator new[](std::size_t size) {
  return support::allocate(size);
}
void *operator new(std::size_t size, std::align_val_t a) {
  return support::allocate(size, static_cast<std::size_t>(a));
}
void *operator new[](std::size_t size, std::align_val_t a) {
  return support::allocate(size, static_cast<std::size_t>(a));
}
// A forced failure uses up the count here too, but comes back as null.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return support::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return support::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
