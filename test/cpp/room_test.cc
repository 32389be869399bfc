#include "waiting_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "failing_allocator.h"

namespace pairlot {
namespace {

// What a room holds, read through its list: every node with its tag texts,
// whether the index finds that very node, the index's size, and the count
// of every text in the dictionary with the dictionary's size.
struct Contents {
  using Node = std::tuple<uint64_t, uint64_t, std::vector<std::string>,
                          std::vector<std::string>, bool>;
  std::vector<Node> nodes;
  size_t indexed;
  std::map<std::string, uint32_t> counts;
  size_t texts;

  bool operator==(const Contents& o) const {
    return std::tie(nodes, indexed, counts, texts) ==
           std::tie(o.nodes, o.indexed, o.counts, o.texts);
  }
};

Contents Read(const WaitingRoom& room) {
  Contents out;
  auto texts = [&](NumberSpan numbers) {
    std::vector<std::string> strings;
    for (uint32_t n : numbers) {
      strings.emplace_back(room.dictionary.Text(n));
      out.counts[strings.back()] = room.dictionary.Count(n);
    }
    std::sort(strings.begin(), strings.end());  // numbers depend on history
    return strings;
  };
  for (auto n = room.list.First(); n != nullptr; n = n->Next(0)) {
    out.nodes.emplace_back(n->key.id, n->key.score, texts(n->key.tags()),
                           texts(n->key.blockedTags()),
                           room.players.Find(room.players.KeyOf(n->key.id)) == n);
  }
  out.indexed = room.players.size();
  out.texts = room.dictionary.size();
  return out;
}

// Whether the dictionary holds exactly the tag texts of the list's nodes,
// each counted once for every place that holds it. Read compares one room
// with another running the same code, so it cannot see a text that both
// forget to release.
::testing::AssertionResult HoldsExactlyTheListsTags(const WaitingRoom& room) {
  std::map<std::string, uint32_t> held;
  for (auto n = room.list.First(); n != nullptr; n = n->Next(0)) {
    for (uint32_t number : n->key.tagNumbers.All()) {
      ++held[std::string(room.dictionary.Text(number))];
    }
  }
  if (room.dictionary.size() != held.size()) {
    return ::testing::AssertionFailure()
           << room.dictionary.size() << " texts for " << held.size() << " held";
  }
  for (const auto& [text, count] : held) {
    const uint32_t number = room.dictionary.Find(text);
    if (number == 0 || room.dictionary.Count(number) != count) {
      return ::testing::AssertionFailure()
             << "text " << text << " held " << count << " times";
    }
  }
  return ::testing::AssertionSuccess();
}

// Runs call with the first allocation failing, then the second, and so on,
// until it completes; after every failure room must hold what it held
// before. Returns the number of failures.
template <typename Call>
int FailEachAllocationInTurn(const WaitingRoom& room, const Call& call) {
  const Contents before = Read(room);
  for (int k = 0;; ++k) {
    failing_allocator::countdown = k;
    try {
      call();
      failing_allocator::countdown = -1;
      return k;
    } catch (const std::bad_alloc&) {
      failing_allocator::countdown = -1;
      EXPECT_TRUE(Read(room) == before) << "allocation " << k << " failed";
      if (!(Read(room) == before)) return k;
    }
  }
}

// Random calls of every kind on a room whose allocations are failed in
// turn, against a room that runs the same calls undisturbed. Tags include
// texts kept on the heap and records with more numbers than fit inside;
// the pool grows and shrinks through many sizes of index and dictionary.
TEST(RoomFailureTest, EveryFailedAllocationLeavesThePoolAsItWas) {
  const std::vector<std::string> pool = {
      "eu", "na", "solo", std::string(40, 'l'), std::string("n\0ul", 4),
      "\xEF\xBF\xBD", "abcdefghi"};
  PlayerComparator compare;
  WaitingRoom room(compare, HashKey{3, 4});
  WaitingRoom reference(compare, HashKey{3, 4});
  std::mt19937 random(17);
  auto draw = [&](int most) {
    std::vector<std::string> tags;
    for (int n = random() % (most + 1); n > 0; --n) {
      tags.push_back(pool[random() % pool.size()]);
    }
    return tags;
  };
  std::map<std::string, int> failures;  // by kind of call
  for (int step = 0; step < 4000; ++step) {
    // Phases of growth and of draining, so that tables shrink too.
    const bool growing = (step / 500) % 2 == 0;
    const uint64_t id = 1 + random() % (growing ? 400 : 60);
    const PlayerList::Node* waiting = reference.players.Find(reference.players.KeyOf(id));
    if (!growing && random() % 2 == 0) {
      const bool expected = reference.Cancel(id);
      bool got = false;
      failures["cancel"] +=
          FailEachAllocationInTurn(room, [&] { got = room.Cancel(id); });
      ASSERT_EQ(got, expected) << "step " << step;
      ASSERT_TRUE(HoldsExactlyTheListsTags(room)) << "step " << step;
      continue;
    }
    const uint64_t score = waiting != nullptr && random() % 3 == 0
                               ? waiting->key.score
                               : random() % 2000;
    const int64_t range = random() % 4 == 0 ? 30 : -1;
    const auto tags = draw(4);
    const auto refused = draw(2);
    const char* kind = waiting == nullptr             ? "newcomer"
                       : waiting->key.score == score ? "repeat"
                                                     : "move";
    const uint64_t expected =
        reference.Match(id, score, range, -range, tags, refused);
    uint64_t got = 0;
    const int failed = FailEachAllocationInTurn(room, [&] {
      got = room.Match(id, score, range, -range, tags, refused);
    });
    ASSERT_EQ(got, expected) << "step " << step;
    failures[std::string(kind) + (expected != 0 ? " pairing" : "")] += failed;
    ASSERT_TRUE(Read(room) == Read(reference)) << "step " << step;
    ASSERT_TRUE(HoldsExactlyTheListsTags(room)) << "step " << step;
  }
  // Only calls that make a node or intern a tag allocate; a repeat and a
  // cancel never do, and a failed shrink is not a failure.
  for (const char* kind : {"newcomer", "newcomer pairing", "move",
                           "move pairing"}) {
    EXPECT_GT(failures[kind], 0) << kind;
  }
  EXPECT_EQ(failures["repeat"] + failures["repeat pairing"] +
                failures["cancel"],
            0);
}

}  // namespace
}  // namespace pairlot
