// The global allocator of a test binary, made able to fail on purpose: while
// failing_allocator::countdown is not -1, the countdown-th allocation from
// then on throws std::bad_alloc. Include it in one file of the binary only:
// it defines the replaceable operators new and delete.

#ifndef PAIRLOT_TEST_FAILING_ALLOCATOR_H_
#define PAIRLOT_TEST_FAILING_ALLOCATOR_H_

#include <cstddef>
#include <cstdlib>
#include <new>

namespace failing_allocator {
long countdown = -1;
}  // namespace failing_allocator

void* operator new(size_t size) {
  long& countdown = failing_allocator::countdown;
  if (countdown >= 0 && countdown-- == 0) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

#endif  // PAIRLOT_TEST_FAILING_ALLOCATOR_H_
