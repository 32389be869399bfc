#include "player.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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
    Player a(c.idA, c.scoreA, {}, {});
    Player b(c.idB, c.scoreB, {}, {});
    EXPECT_EQ(Sign(compare(a, b)), c.expected)
        << c.idA << "/" << c.scoreA << " vs " << c.idB << "/" << c.scoreB;
    EXPECT_EQ(Sign(compare(b, a)), -c.expected);
  }
}

std::vector<std::string> Strings(TagSpan span) {
  std::vector<std::string> out;
  for (size_t i = 0; i < span.size(); ++i) out.emplace_back(span[i]);
  return out;
}

TEST(PlayerTest, SortsBothTagListsInByteOrderKeepingDuplicates) {
  Player p(1, 2, {"b", "a", "ab", "a"},
           {"\xC3\xA9t\xC3\xA9", "abc", "zz", "ab", std::string("a\0b", 3)});
  EXPECT_EQ(Strings(p.tags()), (std::vector<std::string>{"a", "a", "ab", "b"}));
  // A prefix first; bytes at or above 0x80 after ASCII; NUL is just a byte.
  EXPECT_EQ(Strings(p.blockedTags()),
            (std::vector<std::string>{std::string("a\0b", 3), "ab", "abc",
                                      "zz", "\xC3\xA9t\xC3\xA9"}));
}

// Both sequences share one block, inside the record or on the heap; each
// must come back whole and apart, from copies and moved records too.
TEST(PlayerTest, KeepsBothSequencesApartInOneBlock) {
  using Strs = std::vector<std::string>;
  const std::pair<Strs, Strs> cases[] = {
      {{}, {}},
      {{"eu"}, {}},
      {{}, {"eu"}},
      {{"", ""}, {""}},
      {{"abcde"}, {"f", "ghijklmnopq"}},
      {{"abcdef"}, {"ghijkl"}},   // the largest block kept inside the record
      {{"abcdef"}, {"ghijklm"}},  // one word more: on the heap
      {{std::string(300, 'x'), "y"}, {std::string(70, 'z')}},
  };
  for (const auto& [own, refused] : cases) {
    const Player p(1, 2, own, refused);
    EXPECT_EQ(Strings(p.tags()), own);
    EXPECT_EQ(Strings(p.blockedTags()), refused);
    Player copy = p;
    EXPECT_EQ(Strings(copy.tags()), own);
    EXPECT_EQ(Strings(copy.blockedTags()), refused);
    const Player moved = std::move(copy);
    EXPECT_EQ(Strings(moved.tags()), own);
    EXPECT_EQ(Strings(moved.blockedTags()), refused);
    EXPECT_EQ(Strings(p.tags()), own);
  }
}

TEST(PlayerTest, CopiesDeeply) {
  Player original(1, 2, {"x"}, {"y"});
  const Player copy = original;
  EXPECT_NE(copy.tags()[0].data(), original.tags()[0].data());
  original = Player(1, 2, {"changed"}, {});
  EXPECT_EQ(Strings(copy.tags()), std::vector<std::string>{"x"});
  EXPECT_EQ(Strings(copy.blockedTags()), std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace pairlot
