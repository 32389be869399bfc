#include "skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "player.h"
#include "tag_dictionary.h"

namespace pairlot {
namespace {

using List = SkipList<Player, PlayerComparator>;
using IdScore = std::pair<uint64_t, uint64_t>;

constexpr int64_t kWidest = INT64_MAX;
constexpr int64_t kLowest = INT64_MIN;
constexpr uint64_t kMax = UINT64_MAX;

Player Key(uint64_t id, uint64_t score) { return Player(id, score, {}); }

// A record whose tags are numbered by one dictionary shared by every test
// here, so that equal texts get equal numbers.
Player Tagged(uint64_t id, uint64_t score, std::vector<std::string> own,
              std::vector<std::string> refused) {
  static TagDictionary dictionary(HashKey{1, 2});
  return Player(id, score, dictionary.Intern(own, refused));
}

std::vector<IdScore> Contents(const List& list) {
  std::vector<IdScore> out;
  for (const List::Node* n = list.First(); n != nullptr; n = n->Next(0)) {
    out.emplace_back(n->key.id, n->key.score);
  }
  return out;
}

std::vector<int> Heights(const List& list) {
  std::vector<int> out;
  for (const List::Node* n = list.First(); n != nullptr; n = n->Next(0)) {
    out.push_back(n->height);
  }
  return out;
}

// Level 0 strictly ascending, and every node linked at each of its levels to
// the next node in order that is at least as tall.
void ExpectWellFormed(const List& list) {
  PlayerComparator compare;
  std::vector<const List::Node*> nodes;
  for (const List::Node* n = list.First(); n != nullptr; n = n->Next(0)) {
    nodes.push_back(n);
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const List::Node* n = nodes[i];
    ASSERT_GE(n->height, 1);
    ASSERT_LE(n->height, list.Height());
    if (i + 1 < nodes.size()) {
      ASSERT_LT(compare(n->key, nodes[i + 1]->key), 0);
    }
    for (int level = 1; level < n->height; ++level) {
      const List::Node* expected = nullptr;
      for (size_t j = i + 1; j < nodes.size() && expected == nullptr; ++j) {
        if (nodes[j]->height > level) expected = nodes[j];
      }
      ASSERT_EQ(n->Next(level), expected) << "node " << i << " level " << level;
    }
  }
}

class SkipListTest : public ::testing::Test {
 protected:
  PlayerComparator compare_;
  List list_{compare_, Player()};
};

TEST_F(SkipListTest, EmptyListFindsNothing) {
  EXPECT_EQ(list_.First(), nullptr);
  EXPECT_EQ(list_.FindLessThan(Key(1, 50)), nullptr);
  EXPECT_EQ(list_.Height(), 1);
  list_.Delete(Key(1, 50));
  EXPECT_TRUE(Contents(list_).empty());
}

TEST_F(SkipListTest, FindLessThanNeverReturnsTheHead) {
  list_.Insert(Key(1, 10));
  list_.Insert(Key(2, 20));
  EXPECT_EQ(list_.FindLessThan(Key(9, 5)), nullptr);
  EXPECT_EQ(list_.FindLessThan(Key(1, 10)), nullptr);  // equal key, nothing before
  EXPECT_EQ(list_.FindLessThan(Key(9, 15))->key.id, 1u);
  EXPECT_EQ(list_.FindLessThan(Key(9, kMax))->key.id, 2u);
}

TEST_F(SkipListTest, EqualScoresWaitInIdOrder) {
  list_.Insert(Key(3, 7));
  list_.Insert(Key(1, 7));
  list_.Insert(Key(2, 7));
  list_.Insert(Key(9, 6));
  EXPECT_EQ(Contents(list_),
            (std::vector<IdScore>{{9, 6}, {1, 7}, {2, 7}, {3, 7}}));
}

TEST_F(SkipListTest, FreshListDrawsTheFixedHeightSequence) {
  const std::vector<int> expected = {2, 1, 1, 1, 1, 1, 1, 1, 2, 1,
                                     1, 1, 1, 1, 2, 1, 3, 1, 1, 1};
  for (uint64_t i = 1; i <= expected.size(); ++i) {
    list_.Insert(Key(i, i));
    EXPECT_EQ(list_.Height(), i < 17 ? 2 : 3) << "after insertion " << i;
  }
  EXPECT_EQ(Heights(list_), expected);
  ExpectWellFormed(list_);
}

TEST_F(SkipListTest, InsertOfAnEqualKeyDrawsNoHeight) {
  for (uint64_t i = 1; i <= 8; ++i) list_.Insert(Key(i, i * 10));
  list_.Insert(Key(4, 40));  // already there: must not consume the 9th draw
  EXPECT_EQ(Contents(list_).size(), 8u);
  list_.Insert(Key(100, 1000));
  EXPECT_EQ(Heights(list_).back(), 2);  // the 9th height of the sequence
}

// A key whose copy can be made to fail, as a copy fails when memory runs out.
struct FragileKey {
  static bool failCopies;
  explicit FragileKey(uint64_t v) : score(v) {}
  FragileKey(const FragileKey& other) : score(other.score) {
    if (failCopies) throw std::bad_alloc();
  }
  uint64_t score;
};
bool FragileKey::failCopies = false;

struct FragileCompare {
  int operator()(const FragileKey& a, const FragileKey& b) const {
    return (a.score > b.score) - (a.score < b.score);
  }
};

TEST(SkipListFailureTest, FailedInsertLeavesListAndGeneratorUnchanged) {
  FragileCompare compare;
  SkipList<FragileKey, FragileCompare> list(compare, FragileKey(0));
  for (uint64_t i = 1; i <= 8; ++i) list.Insert(FragileKey(i));
  FragileKey::failCopies = true;
  EXPECT_THROW(list.Insert(FragileKey(100)), std::bad_alloc);
  FragileKey::failCopies = false;
  EXPECT_EQ(list.FindLessThan(FragileKey(1000))->key.score, 8u);
  list.Insert(FragileKey(100));
  EXPECT_EQ(list.FindLessThan(FragileKey(1000))->height, 2);  // the 9th height
}

// The block of a node whose key copy failed goes back to the arena: once
// the list has drained, the arena starts its first chunk anew and the next
// node sits where the first one did.
TEST(SkipListFailureTest, FailedInsertGivesItsBlockBack) {
  FragileCompare compare;
  SkipList<FragileKey, FragileCompare> list(compare, FragileKey(0));
  for (uint64_t i = 1; i <= 20; ++i) list.Insert(FragileKey(i));
  const void* first = list.First();
  FragileKey::failCopies = true;
  EXPECT_THROW(list.Insert(FragileKey(100)), std::bad_alloc);
  FragileKey::failCopies = false;
  for (uint64_t i = 1; i <= 20; ++i) list.Delete(FragileKey(i));
  list.Insert(FragileKey(5));
  EXPECT_EQ(static_cast<const void*>(list.First()), first);
}

// With this seed the generator's first 13 draws are all multiples of the
// fanout, so the first insertion asks for a height beyond the limit.
constexpr uint32_t kRisingSeed = 19878591;

TEST(SkipListHeightTest, TheLimitHoldsThroughALongRunOfRises) {
  LevelRandom random(kRisingSeed);
  for (int i = 0; i < 13; ++i) {
    ASSERT_EQ(random.Next() % List::kHeightFanout, 0u) << "draw " << i;
  }
  PlayerComparator compare;
  List list(compare, Player(), kRisingSeed);
  list.Insert(Key(1, 1));
  EXPECT_EQ(list.First()->height, List::kHeightLimit);
  EXPECT_EQ(list.Height(), List::kHeightLimit);
  for (uint64_t i = 2; i <= 300; ++i) list.Insert(Key(i, i));
  for (uint64_t i = 1; i <= 300; i += 2) list.Delete(Key(i, i));
  EXPECT_EQ(list.Height(), List::kHeightLimit);
  ExpectWellFormed(list);
}

// Many blocks freed in a scattered order come back exactly, each once,
// before anything new is carved.
TEST(NodeArenaTest, FreedBlocksAreExactlyTheOnesHandedOutAgain) {
  NodeArena<2> arena;
  void* anchor = arena.Allocate(1, 64);  // keeps the arena from draining
  std::vector<void*> blocks;
  for (int i = 0; i < 20000; ++i) blocks.push_back(arena.Allocate(0, 48));
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(3));
  const std::set<void*> freed(blocks.begin(), blocks.begin() + 7000);
  for (void* block : freed) arena.Free(block, 0, 48);
  std::set<void*> again;
  for (size_t i = 0; i < freed.size(); ++i) {
    ASSERT_TRUE(again.insert(arena.Allocate(0, 48)).second);
  }
  EXPECT_EQ(again, freed);
  void* fresh = arena.Allocate(0, 48);
  EXPECT_EQ(std::find(blocks.begin(), blocks.end(), fresh), blocks.end());
  EXPECT_NE(fresh, anchor);
}

// When its last block is freed the arena gives back its chunks and carves
// the first one anew, rather than keeping the burst on its free lists.
TEST(NodeArenaTest, ADrainedArenaStartsAgainInItsFirstChunk) {
  NodeArena<2> arena;
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> blocks;
    for (int i = 0; i < 50000; ++i) blocks.push_back(arena.Allocate(i % 2, 64));
    static void* first = blocks[0];
    EXPECT_EQ(blocks[0], first) << "round " << round;
    for (size_t i = 0; i < blocks.size(); ++i) arena.Free(blocks[i], i % 2, 64);
  }
}

// Live blocks of every class, across many chunks, filled with their own
// number: a block handed out twice, or overlapping another, breaks a fill.
// A freed block is the next one handed out for its class.
TEST(NodeArenaTest, BlocksNeverOverlapAndFreedOnesComeBackFirst) {
  constexpr int kClasses = 4;
  auto words = [](int sizeClass) { return 2 + 3 * sizeClass; };
  struct Live {
    uint64_t* block;
    int sizeClass;
    uint64_t value;
  };
  NodeArena<kClasses> arena;
  std::mt19937 random(7);
  std::vector<Live> live;
  auto intact = [&](const Live& l) {
    return std::all_of(l.block, l.block + words(l.sizeClass),
                       [&](uint64_t w) { return w == l.value; });
  };
  for (uint64_t step = 0; step < 200000; ++step) {
    if (live.empty() || random() % 3 != 0) {
      const int sizeClass = random() % kClasses;
      auto* block = static_cast<uint64_t*>(
          arena.Allocate(sizeClass, 8 * words(sizeClass)));
      std::fill_n(block, words(sizeClass), step);
      live.push_back({block, sizeClass, step});
      continue;
    }
    const size_t i = random() % live.size();
    const Live l = live[i];
    ASSERT_TRUE(intact(l)) << "block of step " << l.value;
    arena.Free(l.block, l.sizeClass, 8 * words(l.sizeClass));
    ASSERT_EQ(arena.Allocate(l.sizeClass, 8 * words(l.sizeClass)), l.block);
    arena.Free(l.block, l.sizeClass, 8 * words(l.sizeClass));
    live[i] = live.back();
    live.pop_back();
  }
  ASSERT_GT(live.size(), 50000u);  // more than the first chunks hold
  for (const Live& l : live) {
    ASSERT_TRUE(intact(l)) << "block of step " << l.value;
  }
}

TEST_F(SkipListTest, DeleteWithTheNodesOwnKey) {
  for (uint64_t i = 1; i <= 20; ++i) list_.Insert(Key(i, i));
  const List::Node* tall = list_.FindLessThan(Key(99, 17));  // id 17, height 3
  ASSERT_EQ(tall->height, 3);
  list_.Delete(tall->key);
  list_.Delete(list_.First()->key);
  std::vector<IdScore> expected;
  for (uint64_t i = 2; i <= 20; ++i) {
    if (i != 17) expected.emplace_back(i, i);
  }
  EXPECT_EQ(Contents(list_), expected);
  ExpectWellFormed(list_);
}

TEST_F(SkipListTest, UnlinkedNodeRelinksAtItsPlace) {
  for (uint64_t i = 1; i <= 20; ++i) list_.Insert(Key(i, i * 10));
  const std::vector<IdScore> before = Contents(list_);
  EXPECT_EQ(list_.Unlink(Key(99, 5)), nullptr);

  List::NodePtr tall = list_.Unlink(Key(17, 170));
  ASSERT_NE(tall, nullptr);
  EXPECT_EQ(tall->height, 3);
  EXPECT_EQ(list_.FindLessThan(Key(99, 175))->key.id, 16u);
  list_.Insert(Key(30, 175));  // the list may change meanwhile
  ExpectWellFormed(list_);

  list_.Delete(Key(30, 175));
  list_.Relink(std::move(tall));
  EXPECT_EQ(Contents(list_), before);
  ExpectWellFormed(list_);
}

TEST_F(SkipListTest, EmptiedListKeepsItsHeightAndBehavesEmpty) {
  for (uint64_t i = 1; i <= 17; ++i) list_.Insert(Key(i, i));
  for (uint64_t i = 1; i <= 17; ++i) list_.Delete(Key(i, i));
  EXPECT_EQ(list_.Height(), 3);
  EXPECT_EQ(list_.First(), nullptr);
  EXPECT_EQ(list_.FindLessThan(Key(1, kMax)), nullptr);
  list_.Insert(Key(5, 5));
  EXPECT_EQ(Contents(list_), (std::vector<IdScore>{{5, 5}}));
  ExpectWellFormed(list_);
}

// Random inserts, deletes and predecessor queries against a std::set model.
TEST_F(SkipListTest, AgreesWithASetModel) {
  for (uint32_t seed : {1u, 2u, 301u}) {
    PlayerComparator compare;
    List list(compare, Player());
    std::set<std::pair<uint64_t, uint64_t>> model;  // (score, id)
    std::map<uint64_t, uint64_t> scoreOf;
    std::mt19937_64 rng(seed);
    const uint64_t scores[] = {0, 1, 2, 3, 5, 8, kMax - 1, kMax};
    auto randomScore = [&] { return scores[rng() % std::size(scores)]; };

    for (int step = 0; step < 20000; ++step) {
      const uint64_t id = rng() % 64;
      const auto known = scoreOf.find(id);
      switch (rng() % 3) {
        case 0: {  // insert, or insert again at the key's own score
          const uint64_t score =
              known != scoreOf.end() ? known->second : randomScore();
          list.Insert(Key(id, score));
          model.emplace(score, id);
          scoreOf[id] = score;
          break;
        }
        case 1: {  // delete a waiting key, or one that is absent
          if (known != scoreOf.end()) {
            list.Delete(Key(id, known->second));
            model.erase({known->second, id});
            scoreOf.erase(known);
          } else {
            list.Delete(Key(id, randomScore()));
          }
          break;
        }
        case 2: {  // predecessor of an id never stored
          const uint64_t score = randomScore();
          const List::Node* got = list.FindLessThan(Key(1000, score));
          auto it = model.lower_bound({score, 1000});
          if (it == model.begin()) {
            ASSERT_EQ(got, nullptr);
          } else {
            --it;
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got->key.id, it->second);
          }
          break;
        }
      }
      if (step % 1000 == 0) ExpectWellFormed(list);
    }
    std::vector<IdScore> expected;
    for (const auto& [score, id] : model) expected.emplace_back(id, score);
    EXPECT_EQ(Contents(list), expected) << "seed " << seed;
    ExpectWellFormed(list);
  }
}

struct Waiting {
  uint64_t id;
  uint64_t score;
  std::vector<std::string> tags;
  std::vector<std::string> blocked;
};

struct MatchCase {
  const char* name;
  std::vector<Waiting> waiting;
  Waiting searcher;
  int64_t range;
  int64_t lowerLimit;
  uint64_t expected;  // partner id, or 0 when the searcher must be inserted
};

std::vector<Waiting> Scores(std::vector<uint64_t> scores) {
  std::vector<Waiting> out;
  for (uint64_t s : scores) out.push_back({s, s, {}, {}});
  return out;
}

TEST(PartnerSearchTest, Cases) {
  const auto five = Scores({10, 20, 30, 40, 50});
  const MatchCase cases[] = {
      {"empty list", {}, {1, 5, {}, {}}, 100, -100, 0},
      {"lower limit 0 refuses lower scores", five, {99, 33, {}, {}}, 100, 0, 40},
      {"lower candidate is examined first", five, {99, 33, {}, {}}, 100, -100, 30},
      {"range 5 admits a difference of 3", five, {99, 33, {}, {}}, 5, -100, 30},
      {"range 2 admits nobody", five, {99, 33, {}, {}}, 2, -100, 0},
      {"first in order, not closest", Scores({30, 34}), {99, 33, {}, {}}, 10, -10, 30},
      {"lower limit bounds the signed difference", five, {99, 33, {}, {}}, 100, -2, 40},
      {"lower limit admits a difference equal to it", five, {99, 33, {}, {}}, 100, -3, 30},
      {"range admits a difference equal to it", five, {99, 33, {}, {}}, 7, 0, 40},
      {"positive lower limit acts like 0", five, {99, 31, {}, {}}, 100, 7, 40},
      {"lower limit never bounds equal scores", five, {99, 30, {}, {}}, 100, 7, 30},
      {"range 0 admits the same score", Scores({29, 30, 31}), {99, 30, {}, {}}, 0, -5, 30},
      {"negative range refuses even equal scores", Scores({30}), {99, 30, {}, {}}, -1, -5, 0},
      {"candidate tag blocked by searcher",
       {{1, 30, {"eu"}, {}}, {2, 31, {"na"}, {}}}, {99, 30, {}, {"eu"}}, 5, -5, 2},
      {"candidate blocks a searcher tag",
       {{1, 30, {}, {"pro"}}, {2, 31, {}, {"new"}}}, {99, 30, {"pro"}, {}}, 5, -5, 2},
      {"unrelated tags pair",
       {{1, 30, {"a", "c"}, {"x"}}}, {99, 30, {"b"}, {"d"}}, 5, -5, 1},
      {"tags are compared as whole byte strings",
       {{1, 30, {"ab"}, {}}}, {99, 30, {}, {"a", "abc"}}, 5, -5, 1},
      {"bytes are compared unsigned, as they are sorted",
       {{1, 30, {}, {"a", "\xC3\xA9"}}, {2, 31, {}, {}}},
       {99, 30, {"\xC3\xA9", "z"}, {}}, 5, -5, 2},
      {"difference 2^64 - 1 above does not wrap",
       Scores({kMax}), {99, 0, {}, {}}, kWidest, kLowest, 0},
      {"difference 2^64 - 1 below does not wrap",
       {{1, 0, {}, {}}}, {99, kMax, {}, {}}, kWidest, kLowest, 0},
      {"difference 2^63 - 1 above fits the widest range",
       Scores({uint64_t{kWidest}}), {99, 0, {}, {}}, kWidest, 0, uint64_t{kWidest}},
      {"difference 2^63 below exceeds the widest range",
       {{1, 0, {}, {}}}, {99, uint64_t{1} << 63, {}, {}}, kWidest, kLowest, 0},
      {"difference 2^63 - 1 below passes the lowest limit",
       {{1, 1, {}, {}}}, {99, uint64_t{1} << 63, {}, {}}, kWidest, kLowest, 1},
  };
  for (const MatchCase& c : cases) {
    PlayerComparator compare;
    List list(compare, Player());
    for (const Waiting& w : c.waiting) {
      list.Insert(Tagged(w.id, w.score, w.tags, w.blocked));
    }
    const Player searcher = Tagged(c.searcher.id, c.searcher.score, c.searcher.tags,
                          c.searcher.blocked);
    const List::Node* got = list.Match(searcher, c.range, c.lowerLimit);
    const std::vector<IdScore> after = Contents(list);
    if (c.expected == 0) {
      EXPECT_EQ(got, nullptr) << c.name;
      EXPECT_EQ(after.size(), c.waiting.size() + 1) << c.name;
      EXPECT_NE(std::find(after.begin(), after.end(),
                          IdScore(searcher.id, searcher.score)),
                after.end())
          << c.name << ": searcher not inserted";
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(got->key.id, c.expected) << c.name;
      EXPECT_EQ(after.size(), c.waiting.size()) << c.name << ": list changed";
    }
  }
}

TEST(PartnerSearchTest, WaitingSearcherSkipsItself) {
  PlayerComparator compare;
  List list(compare, Player());
  list.Insert(Key(1, 30));
  list.Insert(Key(2, 90));
  const Player self = Key(1, 30);
  EXPECT_EQ(list.Match(self, 5, -5), nullptr);
  EXPECT_EQ(Contents(list), (std::vector<IdScore>{{1, 30}, {2, 90}}));
  EXPECT_EQ(list.Match(self, 60, -5)->key.id, 2u);
}

// 100 refusing neighbours on each side are examined; the 101st is not.
TEST(PartnerSearchTest, ExaminesAtMostTheBudgetOnEachSide) {
  for (int refusing : {99, 100}) {
    PlayerComparator compare;
    List list(compare, Player());
    uint64_t id = 1;
    for (int i = 1; i <= refusing; ++i) {
      list.Insert(Tagged(id++, 1000 - i, {}, {"me"}));
      list.Insert(Tagged(id++, 1000 + i, {}, {"me"}));
    }
    const uint64_t farBelow = id++;
    list.Insert(Key(farBelow, 1000 - refusing - 1));
    list.Insert(Key(id++, 1000 + refusing + 1));
    const Player searcher = Tagged(999999, 1000, {"me"}, {});
    const List::Node* got = list.Match(searcher, 1000, -1000);
    if (refusing == 99) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->key.id, farBelow);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(Contents(list).size(), static_cast<size_t>(2 * refusing + 3));
    }
  }
}

// The lower side closes at its first candidate (lowerLimit 0 refuses every
// lower score); the upper side must still get its whole budget of 100, no
// more, whether or not the searcher is already waiting.
TEST(PartnerSearchTest, AClosedSideLeavesTheOtherItsWholeBudget) {
  for (bool alreadyWaiting : {false, true}) {
    for (int refusing : {99, 100}) {
      PlayerComparator compare;
      List list(compare, Player());
      list.Insert(Key(1, 500));
      list.Insert(Key(2, 999));
      uint64_t id = 10;
      for (int i = 1; i <= refusing; ++i) {
        list.Insert(Tagged(id++, 1000 + i, {}, {"me"}));
      }
      const uint64_t farAbove = id;
      list.Insert(Key(farAbove, 1000 + refusing + 1));
      const Player searcher = Tagged(999999, 1000, {"me"}, {});
      if (alreadyWaiting) list.Insert(searcher);
      const List::Node* got = list.Match(searcher, 1000, 0);
      if (refusing == 99) {
        ASSERT_NE(got, nullptr) << alreadyWaiting;
        EXPECT_EQ(got->key.id, farAbove) << alreadyWaiting;
      } else {
        EXPECT_EQ(got, nullptr) << alreadyWaiting;
        EXPECT_EQ(Contents(list).size(), static_cast<size_t>(refusing + 4));
      }
    }
  }
}

// The walk down must visit every lower node once and in order, whatever the
// heights around it: with one acceptable node at distance k on each side,
// the lower one has to win the round k, for every k up to the budget.
TEST(PartnerSearchTest, WalksDownOneNodeAtATimeAcrossAllHeights) {
  constexpr int kSide = 120;
  for (uint32_t seed : {1u, 7u, 42u}) {
    for (bool alreadyWaiting : {false, true}) {
      for (int k = 1; k <= List::kSearchRounds; ++k) {
        PlayerComparator compare;
        List list(compare, Player());
        std::vector<int> offsets;
        for (int i = 1; i <= kSide; ++i) {
          offsets.push_back(-i);
          offsets.push_back(i);
        }
        std::shuffle(offsets.begin(), offsets.end(), std::mt19937(seed));
        for (int offset : offsets) {
          const uint64_t score = 10000 + 10 * offset;
          const bool acceptable = offset == -k || offset == k;
          list.Insert(Tagged(score, score, {},
                             acceptable ? std::vector<std::string>{}
                                        : std::vector<std::string>{"me"}));
        }
        const Player searcher = Tagged(1, 10000, {"me"}, {});
        if (alreadyWaiting) list.Insert(searcher);
        const List::Node* got = list.Match(searcher, 100000, -100000);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->key.score, 10000u - 10 * k)
            << "seed " << seed << " k " << k << " waiting " << alreadyWaiting;
      }
    }
  }
}

}  // namespace
}  // namespace pairlot
