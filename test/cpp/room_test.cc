#include "waiting_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "room_contents.h"

namespace pairlot {
namespace {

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
