// What a room holds, read for comparison, a check of its dictionary against
// the tags its list holds, and a driver that fails each allocation of a call
// in turn.

#ifndef PAIRLOT_TEST_ROOM_CONTENTS_H_
#define PAIRLOT_TEST_ROOM_CONTENTS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "failing_allocator.h"
#include "waiting_room.h"

namespace pairlot {

// What a room holds, read through its list: every node with its tag texts,
// whether the index finds that very node and its kept window (0, 0 for a
// record that keeps none), the index's size, and the count of every text in
// the dictionary with the dictionary's size.
struct Contents {
  using Node = std::tuple<uint64_t, uint64_t, std::vector<std::string>,
                          std::vector<std::string>, bool, int64_t, int64_t>;
  std::vector<Node> nodes;
  size_t indexed;
  std::map<std::string, uint32_t> counts;
  size_t texts;

  bool operator==(const Contents& o) const {
    return std::tie(nodes, indexed, counts, texts) ==
           std::tie(o.nodes, o.indexed, o.counts, o.texts);
  }
};

template <typename Record>
Contents Read(const BasicWaitingRoom<Record>& room) {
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
    int64_t range = 0;
    int64_t lowerLimit = 0;
    if constexpr (Record::kKeepsWindow) {
      range = n->key.range;
      lowerLimit = n->key.lowerLimit;
    }
    out.nodes.emplace_back(
        n->key.id, n->key.score, texts(n->key.tags()),
        texts(n->key.blockedTags()),
        room.players.Find(room.players.KeyOf(n->key.id)) == n, range,
        lowerLimit);
  }
  out.indexed = room.players.size();
  out.texts = room.dictionary.size();
  return out;
}

// Whether the dictionary holds exactly the tag texts of the list's nodes,
// each counted once for every place that holds it. Read compares one room
// with another running the same code, so it cannot see a text that both
// forget to release.
template <typename Record>
::testing::AssertionResult HoldsExactlyTheListsTags(
    const BasicWaitingRoom<Record>& room) {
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
template <typename Room, typename Call>
int FailEachAllocationInTurn(const Room& room, const Call& call) {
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

}  // namespace pairlot

#endif  // PAIRLOT_TEST_ROOM_CONTENTS_H_
