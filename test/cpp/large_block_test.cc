#include "large_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pairlot {
namespace {

#if defined(__linux__)
struct AddressSpace {
  size_t mappings = 0;
  size_t bytes = 0;
};

// /proc/self/maps, read into static storage so that reading it allocates
// nothing: under AddressSanitizer a heap allocation can map regions of the
// sanitizer's own allocator, which would count as mappings of the blocks.
class MapsSnapshot {
 public:
  // Reads the current mappings; false if they did not fit.
  bool Read();

  // The mappings that overlap [begin, end), and the bytes of them inside it.
  AddressSpace Within(uintptr_t begin, uintptr_t end) const;

 private:
  static constexpr size_t kCapacity = size_t{1} << 20;

  char text_[kCapacity];
  size_t size_ = 0;
};

bool MapsSnapshot::Read() {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_ = 0;
  ssize_t got;
  while (size_ < kCapacity && (got = read(fd, text_ + size_, kCapacity - size_)) > 0) {
    size_ += static_cast<size_t>(got);
  }
  close(fd);
  return size_ < kCapacity;
}

AddressSpace MapsSnapshot::Within(uintptr_t begin, uintptr_t end) const {
  AddressSpace out;
  const char* line = text_;
  const char* const last = text_ + size_;
  while (line < last) {
    char* cursor;
    const uintptr_t from = std::strtoull(line, &cursor, 16);
    const uintptr_t to = std::strtoull(cursor + 1, &cursor, 16);  // after '-'
    if (from < end && to > begin) {
      ++out.mappings;
      out.bytes += std::min(to, end) - std::max(from, begin);
    }
    line = std::find(static_cast<const char*>(cursor), last, '\n') + 1;
  }
  return out;
}

// A mapped block is mapped with 2 MiB to spare and trimmed to alignment;
// any spare left mapped stays for good. Only the span that the blocks and
// their spare occupied is counted, since the rest of the process (a
// sanitizer's allocator, say) maps as it likes. Where the kernel places the
// next mapping decides whether a leak shows as one more mapping each round
// or as one run of them that grows, so both the count and the size are
// checked.
TEST(LargeBlockTest, MappedBlocksAreAlignedAndGiveBackAllTheyMap) {
  static MapsSnapshot before;
  static MapsSnapshot after;
  for (const size_t bytes : {kMappedBytes, kMappedBytes + 4096,
                             4 * kMappedBytes}) {
    ASSERT_TRUE(before.Read());
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    for (int round = 0; round < 200; ++round) {
      void* block = AllocateLarge(bytes);
      const uintptr_t address = reinterpret_cast<uintptr_t>(block);
      ASSERT_EQ(address % kMappedBytes, 0u);
      static_cast<char*>(block)[bytes - 1] = 1;  // the whole block is there
      FreeLarge(block, bytes);
      low = std::min(low, address - kMappedBytes);
      high = std::max(high, address + bytes + kMappedBytes);
    }
    ASSERT_TRUE(after.Read());
    const AddressSpace was = before.Within(low, high);
    const AddressSpace is = after.Within(low, high);
    EXPECT_LE(is.mappings, was.mappings + 4) << bytes;
    EXPECT_LE(is.bytes, was.bytes + kMappedBytes) << bytes;
  }
}
#endif

}  // namespace
}  // namespace pairlot
