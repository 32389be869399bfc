#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model_room.h"
#include "room_contents.h"
#include "waiting_room.h"

namespace pairlot {
namespace {

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// What a room holding the model's participants would hold.
Contents Expected(const ModelRoom& model) {
  Contents out;
  for (const ModelPlayer& p : model.waiting()) {
    out.nodes.emplace_back(p.id, p.score, p.tags, p.blocked, true, p.range,
                           p.lowerLimit);
    for (const auto* texts : {&p.tags, &p.blocked}) {
      for (const std::string& text : *texts) ++out.counts[text];
    }
  }
  out.indexed = model.waiting().size();
  out.texts = out.counts.size();
  return out;
}

struct Call {
  uint64_t id;
  uint64_t score;
  int64_t range;
  int64_t lowerLimit;
};

// Each case: participants who arrive in turn and must all wait, then a
// searcher, and the partner it must get (0: none, it waits).
struct PairingCase {
  const char* name;
  std::vector<Call> waiting;
  Call searcher;
  uint64_t peer;
};

TEST(MutualRoomTest, BothWindowsDecide) {
  const std::vector<PairingCase> cases = {
      {"equal wide windows 300 apart pair at once",
       {{1, 1000, 400, -400}},
       {2, 1300, 400, -400},
       1},
      {"the waiting one's lowerLimit refuses a searcher 50 below it",
       {{1, 1000, 100, -20}},
       {2, 950, 100, -100},
       0},
      {"the same window takes a searcher 50 above it",
       {{1, 1000, 100, -20}},
       {2, 1050, 100, -100},
       1},
      {"a positive lowerLimit acts as 0 and refuses anyone below",
       {{1, 1000, 100, 30}},
       {2, 990, 100, -100},
       0},
      {"a positive lowerLimit still takes a searcher above",
       {{1, 1000, 100, 30}},
       {2, 1010, 100, -100},
       1},
      {"a negative range refuses even an equal score",
       {{1, 1000, -1, -1}},
       {2, 1000, 100, -100},
       0},
      {"a candidate refused by its own window is skipped, the next taken",
       {{1, 1010, 5, -5}, {3, 1020, 50, -50}},
       {2, 1000, 100, 0},
       3},
      {"the same below the searcher",
       {{1, 990, 5, -5}, {3, 980, 50, -50}},
       {2, 1000, 100, -100},
       3},
      {"a wide waiting window does not stretch the searcher's",
       {{1, 1200, 500, -500}},
       {2, 1000, 100, -100},
       0},
      {"scores 0 and 2^63 - 1 pair under the widest windows",
       {{1, 0, kMax, kMin}},
       {2, uint64_t{kMax}, kMax, kMin},
       1},
      {"scores 0 and 2^64 - 1 never pair",
       {{1, 0, kMax, kMin}},
       {2, UINT64_MAX, kMax, kMin},
       0},
      {"nor do scores 2^63 apart, seen from the upper one",
       {{1, uint64_t{1} << 63, kMax, kMin}},
       {2, 0, kMax, kMin},
       0},
  };
  for (const PairingCase& c : cases) {
    PlayerComparator compare;
    MutualWaitingRoom room(compare);
    for (const Call& w : c.waiting) {
      ASSERT_EQ(room.Match(w.id, w.score, w.range, w.lowerLimit, {}, {}), 0u)
          << c.name;
    }
    const Call& s = c.searcher;
    EXPECT_EQ(room.Match(s.id, s.score, s.range, s.lowerLimit, {}, {}),
              c.peer)
        << c.name;
  }
}

// A waiting participant's call keeps its new window whether it moves or
// not, and the room pairs by the kept window, not by the first one.
TEST(MutualRoomTest, ARecallNarrowsTheKeptWindow) {
  for (const uint64_t recallScore : {uint64_t{1000}, uint64_t{1001}}) {
    PlayerComparator compare;
    MutualWaitingRoom room(compare);
    ASSERT_EQ(room.Match(1, 1000, 400, -400, {"eu"}, {}), 0u);
    ASSERT_EQ(room.Match(1, recallScore, 10, -10, {"na"}, {}), 0u);
    const auto* node = room.players.Find(room.players.KeyOf(1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->key.range, 10);
    EXPECT_EQ(node->key.lowerLimit, -10);
    EXPECT_EQ(room.Match(2, 1100, 400, -400, {}, {"na"}), 0u)
        << "a wide searcher took a participant whose window narrowed";
    EXPECT_EQ(room.Match(3, 1005, 400, -400, {}, {"na"}), 1u)
        << "the first call's tags should stand";
  }
}

// One call of a random sequence.
struct Step {
  bool cancel;
  uint64_t id;
  uint64_t score;
  int64_t range;
  int64_t lowerLimit;
  std::vector<std::string> tags;
  std::vector<std::string> refused;
};

// Random calls for a mutual room: asymmetric windows, positive lower
// limits, negative ranges, extreme scores, re-calls of waiting participants
// that narrow their window (in place or with a move) or widen it, cancels,
// and tags. Every third phase brings participants who refuse everyone, so
// that later searches run past a side's rounds of them.
class Script {
 public:
  explicit Script(uint32_t seed) : random_(seed) {}

  // The next call, given the model that tells who waits.
  Step Next(const ModelRoom& model) {
    const bool crowd = (count_++ / 400) % 3 == 2;
    Step step;
    step.cancel = false;
    step.id = crowd ? 1000 + Int(0, 300) : Int(1, 80);
    step.tags = Tags(0.3);
    step.refused = Tags(0.1);
    const ModelPlayer* waiting = model.Get(step.id);
    if (crowd) {
      step.score = 1000 + Int(0, 60);
      step.range = -1;  // waits whatever comes
      step.lowerLimit = Int(-40, 0);
    } else if (waiting != nullptr && Chance(0.15)) {
      step.cancel = true;
    } else if (waiting != nullptr && Chance(0.5)) {
      step.score = Chance(0.5) ? waiting->score : Score();
      step.range = waiting->range < 0 ? waiting->range : waiting->range / 2;
      step.lowerLimit = waiting->lowerLimit / 2;
    } else {
      step.score = Score();
      DrawWindow(step);
    }
    return step;
  }

 private:
  int64_t Int(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(random_);
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

  uint64_t Score() {
    static const uint64_t kExtremes[] = {0, 1, uint64_t{kMax},
                                         uint64_t{1} << 63, UINT64_MAX - 1,
                                         UINT64_MAX};
    return Chance(0.03) ? kExtremes[Int(0, 5)] : 1000 + Int(0, 60);
  }

  void DrawWindow(Step& step) {
    if (Chance(0.03)) {
      step.range = kMax;
      step.lowerLimit = kMin;
    } else if (Chance(0.08)) {
      step.range = -1 - Int(0, 3);
      step.lowerLimit = Int(-40, 40);
    } else {
      step.range = Int(0, 40);
      step.lowerLimit = Chance(0.2) ? Int(0, 20) : Int(-50, 0);
    }
  }

  std::vector<std::string> Tags(double each) {
    static const char* kTexts[] = {"eu", "na", "solo",
                                   "a longer tag, kept on the heap"};
    std::vector<std::string> tags;
    for (const char* text : kTexts) {
      if (Chance(each)) tags.push_back(text);
    }
    return tags;
  }

  std::mt19937_64 random_;
  int count_ = 0;
};

TEST(MutualRoomTest, RandomCallsAgreeWithTheModel) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    PlayerComparator compare;
    MutualWaitingRoom room(compare, HashKey{5, seed});
    ModelRoom model(true);
    Script script(seed);
    int pairings = 0;
    for (int i = 0; i < 6000; ++i) {
      const Step s = script.Next(model);
      if (s.cancel) {
        ASSERT_EQ(room.Cancel(s.id), model.Cancel(s.id))
            << "seed " << seed << " step " << i;
      } else {
        const uint64_t expected = model.Match(s.id, s.score, s.range,
                                              s.lowerLimit, s.tags, s.refused);
        ASSERT_EQ(room.Match(s.id, s.score, s.range, s.lowerLimit, s.tags,
                             s.refused),
                  expected)
            << "seed " << seed << " step " << i;
        pairings += expected != 0;
      }
      // Reading the whole room is slow; a fault in it shows in results too.
      if (i % 25 == 0 || i == 5999) {
        ASSERT_TRUE(Read(room) == Expected(model))
            << "seed " << seed << " step " << i;
      }
    }
    EXPECT_GT(pairings, 300) << "seed " << seed << ": too few pairings";
  }
}

// The same calls through the failing allocator: each call with each of its
// allocations failing in turn must leave the room, the kept windows
// included, exactly as it was, and then complete as the model does.
TEST(MutualRoomFailureTest, EveryFailedAllocationLeavesThePoolAsItWas) {
  PlayerComparator compare;
  MutualWaitingRoom room(compare, HashKey{3, 4});
  ModelRoom model(true);
  Script script(21);
  std::map<std::string, int> failures;  // by kind of call
  for (int i = 0; i < 3000; ++i) {
    const Step s = script.Next(model);
    if (s.cancel) {
      const bool expected = model.Cancel(s.id);
      bool got = false;
      failures["cancel"] +=
          FailEachAllocationInTurn(room, [&] { got = room.Cancel(s.id); });
      ASSERT_EQ(got, expected) << "step " << i;
    } else {
      const ModelPlayer* waiting = model.Get(s.id);
      const char* kind = waiting == nullptr           ? "newcomer"
                         : waiting->score == s.score ? "repeat"
                                                     : "move";
      const uint64_t expected = model.Match(s.id, s.score, s.range,
                                            s.lowerLimit, s.tags, s.refused);
      uint64_t got = 0;
      failures[kind] += FailEachAllocationInTurn(room, [&] {
        got = room.Match(s.id, s.score, s.range, s.lowerLimit, s.tags,
                         s.refused);
      });
      ASSERT_EQ(got, expected) << "step " << i;
    }
    ASSERT_TRUE(Read(room) == Expected(model)) << "step " << i;
  }
  EXPECT_GT(failures["newcomer"], 0);
  EXPECT_GT(failures["move"], 0);
  EXPECT_EQ(failures["repeat"] + failures["cancel"], 0)
      << "a repeat or a cancel allocated";
}

}  // namespace
}  // namespace pairlot
