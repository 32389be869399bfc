#include "player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace pairlot {
namespace {

constexpr uint64_t kMax = UINT64_MAX;
constexpr uint64_t k2p31 = uint64_t{1} << 31;
constexpr uint64_t k2p32 = uint64_t{1} << 32;

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(PlayerComparatorTest, OrdersByScoreThenIdAndEqualsOnId) {
  struct Case {
    uint64_t idA, scoreA, idB, scoreB;
    int expected;
  };
  const Case cases[] = {
      {7, 1, 7, 900, 0},              // same id: equal whatever the scores
      {kMax, 0, kMax, kMax, 0},
      {1, 5, 2, 5, -1},               // equal scores: by id
      {1, 5, k2p32 + 1, 5, -1},       // ids are compared in all 64 bits
      {k2p31 + 5, 5, 5, 5, 1},
      {k2p31 + 5, 5, k2p32 + 5, 5, -1},
      {1, 0, 2, kMax, -1},            // scores are unsigned
      {1, kMax, 2, 0, 1},
      {9, 3, 1, 4, -1},               // score decides before id
  };
  PlayerComparator compare;
  for (const Case& c : cases) {
    Player a(c.idA, c.scoreA, {});
    Player b(c.idB, c.scoreB, {});
    EXPECT_EQ(Sign(compare(a, b)), c.expected)
        << c.idA << "/" << c.scoreA << " vs " << c.idB << "/" << c.scoreB;
    EXPECT_EQ(Sign(compare(b, a)), -c.expected);
  }
}

using Numbers = std::vector<uint32_t>;

Numbers Of(NumberSpan span) { return Numbers(span.begin(), span.end()); }

TagNumbers Make(const Numbers& own, const Numbers& refused) {
  TagNumbers tags(own.size(), refused.size());
  std::copy(own.begin(), own.end(), tags.Numbers());
  std::copy(refused.begin(), refused.end(), tags.Numbers() + own.size());
  tags.Sort();
  return tags;
}

// Both sequences share the record's words or one heap block; each must come
// back whole, sorted and apart, from copies and moved records too.
TEST(TagNumbersTest, KeepsBothSequencesSortedAndApart) {
  const std::pair<Numbers, Numbers> cases[] = {
      {{}, {}},
      {{7}, {}},
      {{}, {7}},
      {{9, 4}, {4}},          // the largest set kept inside the record
      {{3, 3, 1}, {}},        // duplicates stay
      {{}, {5, 2, 8}},
      {{2, 1}, {6, 5}},       // one more: on the heap
      {{UINT32_MAX - 1, 1, 40, 2, 2}, {9, 0, 77}},
  };
  for (const auto& [own, refused] : cases) {
    Numbers ownSorted = own;
    Numbers refusedSorted = refused;
    std::sort(ownSorted.begin(), ownSorted.end());
    std::sort(refusedSorted.begin(), refusedSorted.end());
    TagNumbers tags = Make(own, refused);
    const TagNumbers copy = tags;
    const TagNumbers moved = std::move(tags);
    for (const TagNumbers* t : {&copy, &moved}) {
      EXPECT_EQ(Of(t->Own()), ownSorted);
      EXPECT_EQ(Of(t->Refused()), refusedSorted);
      Numbers all = ownSorted;
      all.insert(all.end(), refusedSorted.begin(), refusedSorted.end());
      EXPECT_EQ(Of(t->All()), all);
    }
    EXPECT_EQ(tags.All().size(), 0u);  // a moved-from record is empty
  }
}

TEST(TagNumbersTest, CopiesDeeply) {
  TagNumbers original = Make({1, 2, 3}, {4});
  const TagNumbers copy = original;
  EXPECT_NE(copy.Own().begin(), original.Own().begin());
  original = Make({9}, {});
  EXPECT_EQ(Of(copy.Own()), (Numbers{1, 2, 3}));
  EXPECT_EQ(Of(copy.Refused()), (Numbers{4}));
}

// The record of the usual participant, two own tags and one refused, is
// 32 bytes: with a height and one link, a 48-byte node.
TEST(TagNumbersTest, TheUsualRecordStaysSmall) {
  EXPECT_EQ(sizeof(Player), 32u);
}

}  // namespace
}  // namespace pairlot
