// Memory for the large arrays of a pool: node chunks and table slots.
//
// Blocks of kMappedBytes or more are mapped on their own (on Linux), aligned
// to 2 MiB and asked for huge pages: unmapping hands them back to the system
// at once, whatever the heap allocator would keep, and huge pages spare a
// walk over a large table or list most of its TLB misses. Smaller blocks
// come from the heap: a process may hold many small pools, and each mapping
// counts against the kernel's limit on mappings.

#ifndef PAIRLOT_LARGE_BLOCK_H_
#define PAIRLOT_LARGE_BLOCK_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pairlot {

constexpr size_t kMappedBytes = size_t{2} << 20;

// A block of bytes bytes, aligned for any scalar; from kMappedBytes on,
// bytes must be a multiple of 4 KiB. Throws std::bad_alloc.
void* AllocateLarge(size_t bytes);

// Gives back a block from AllocateLarge of that size.
void FreeLarge(void* block, size_t bytes);

inline void* AllocateLarge(size_t bytes) {
#if defined(__linux__)
  if (bytes >= kMappedBytes) {
    assert(bytes % 4096 == 0);
    // Mapped with 2 MiB to spare, then trimmed to an aligned block.
    const size_t mapped = bytes + kMappedBytes;
    void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    char* const begin = static_cast<char*>(memory);
    const uintptr_t address = reinterpret_cast<uintptr_t>(begin);
    char* const block =
        begin + (kMappedBytes - address % kMappedBytes) % kMappedBytes;
    if (block != begin) munmap(begin, block - begin);
    if (block + bytes != begin + mapped) {
      munmap(block + bytes, begin + mapped - (block + bytes));
    }
    madvise(block, bytes, MADV_HUGEPAGE);
    return block;
  }
#endif
  return ::operator new(bytes);
}

inline void FreeLarge(void* block, size_t bytes) {
#if defined(__linux__)
  if (bytes >= kMappedBytes) {
    munmap(block, bytes);
    return;
  }
#endif
  (void)bytes;
  ::operator delete(block);
}

}  // namespace pairlot

#endif  // PAIRLOT_LARGE_BLOCK_H_
