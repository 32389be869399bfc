#include "large_block.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace pairlot {
namespace {

#if defined(__linux__)
struct AddressSpace {
  size_t mappings = 0;
  size_t bytes = 0;
};

AddressSpace ReadAddressSpace() {
  AddressSpace out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t dash = line.find('-');
    const uint64_t begin = std::stoull(line.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(line.substr(dash + 1), nullptr, 16);
    ++out.mappings;
    out.bytes += end - begin;
  }
  return out;
}

// A mapped block is mapped with 2 MiB to spare and trimmed to alignment;
// any spare left mapped stays for good. Where the kernel places the next
// mapping decides whether that shows as one more mapping each round or as
// one run of them that grows, so both the count and the size are checked.
TEST(LargeBlockTest, MappedBlocksAreAlignedAndGiveBackAllTheyMap) {
  for (const size_t bytes : {kMappedBytes, kMappedBytes + 4096,
                             4 * kMappedBytes}) {
    const AddressSpace before = ReadAddressSpace();
    for (int round = 0; round < 200; ++round) {
      void* block = AllocateLarge(bytes);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % kMappedBytes, 0u);
      static_cast<char*>(block)[bytes - 1] = 1;  // the whole block is there
      FreeLarge(block, bytes);
    }
    const AddressSpace after = ReadAddressSpace();
    EXPECT_LE(after.mappings, before.mappings + 4) << bytes;
    EXPECT_LE(after.bytes, before.bytes + kMappedBytes) << bytes;
  }
}
#endif

}  // namespace
}  // namespace pairlot
