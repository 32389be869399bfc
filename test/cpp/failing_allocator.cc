/*
 * Routes every replaced form of new and delete through one malloc and one free path, so each block
 * is counted once.
 */
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace failing_allocator {
long countdown = -1;
size_t allocated = 0;
size_t freed = 0;
}  // namespace failing_allocator

namespace {

void Free(void* block) {
  // Deleting null is legal and returns no block, so it stays uncounted.
  if (block == nullptr) return;
  ++failing_allocator::freed;
  std::free(block);
}

}  // namespace

void* operator new(size_t size) {
  long& countdown = failing_allocator::countdown;
  // From 2, two allocations pass and the third throws, leaving -1, which disarms it.
  if (countdown >= 0 && countdown-- == 0) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion.
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    ++failing_allocator::allocated;
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { Free(block); }
void operator delete(void* block, size_t) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete[](void* block, size_t) noexcept { Free(block); }
