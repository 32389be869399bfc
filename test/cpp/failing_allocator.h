// The global allocator of a test binary, made able to fail on purpose and
// counting its blocks. failing_allocator.cc defines the replaceable
// operators new and delete; link it into the binary once, and include this
// header wherever the counters are read or the countdown set.

#ifndef PAIRLOT_TEST_FAILING_ALLOCATOR_H_
#define PAIRLOT_TEST_FAILING_ALLOCATOR_H_

#include <cstddef>

namespace failing_allocator {

// While not -1, the countdown-th allocation from then on throws
// std::bad_alloc.
extern long countdown;

// Blocks handed out by operator new and given back by operator delete since
// the program started.
extern size_t allocated;
extern size_t freed;

// Blocks handed out and not given back.
inline size_t Live() { return allocated - freed; }

}  // namespace failing_allocator

#endif  // PAIRLOT_TEST_FAILING_ALLOCATOR_H_
