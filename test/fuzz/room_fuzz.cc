// libFuzzer harness for the matching core: decodes its input into a sequence
// of pool operations, runs them against a WaitingRoom and a MutualWaitingRoom
// and against a plain model of each (a sorted vector searched the obvious
// way), compares every result and checks the list, the index, the tag
// dictionary and the kept windows after each step. Some calls run with one
// of their allocations failing; they must throw and leave the room as its
// model still is.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../cpp/failing_allocator.h"
#include "../cpp/model_room.h"
#include "waiting_room.h"

// libFuzzer's own containers keep ASan's operator new and reach the
// replaced operator delete, which ASan would report as a mismatch.
extern "C" const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0";
}

namespace {

using pairlot::BasicWaitingRoom;
using pairlot::ModelPlayer;
using pairlot::ModelRoom;
using pairlot::NumberSpan;
using pairlot::PlayerComparator;
using pairlot::PlayerList;

// Stops the run with a message; libFuzzer saves the input that led here.
[[noreturn]] void Fail(const char* what, uint64_t detail) {
  std::fprintf(stderr, "pairlot fuzz: %s (%llu)\n", what,
               static_cast<unsigned long long>(detail));
  std::abort();
}

void Check(bool condition, const char* what, uint64_t detail = 0) {
  if (!condition) Fail(what, detail);
}

// The list's invariants, the index against the list, and both against the
// model. The head is not reachable from outside, so each level is checked
// from the first node that stands on it.
template <typename Record>
void CheckRoom(const BasicWaitingRoom<Record>& room, const ModelRoom& model) {
  const PlayerComparator compare;
  const int height = room.list.Height();
  Check(height >= 1 && height <= PlayerList::kHeightLimit, "list height",
        height);

  using Node = typename BasicWaitingRoom<Record>::Node;
  std::vector<const Node*> nodes;
  for (auto n = room.list.First(); n != nullptr; n = n->Next(0)) {
    nodes.push_back(n);
    Check(nodes.size() <= model.waiting().size(), "list longer than model");
  }
  Check(nodes.size() == model.waiting().size(), "list shorter than model",
        nodes.size());
  Check(room.players.size() == nodes.size(), "index size differs from list",
        room.players.size());
  std::map<std::string, uint32_t> counts;  // tag places held, by text

  // last[level] is the latest node seen that stands on that level; each
  // node must be linked from it at every level the node stands on.
  std::vector<const Node*> last(height, nullptr);
  std::set<uint64_t> ids;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto n = nodes[i];
    Check(n->height >= 1 && n->height <= height, "node height", n->height);
    Check(ids.insert(n->key.id).second, "two nodes with one id", n->key.id);
    if (i + 1 < nodes.size()) {
      Check(compare(n->key, nodes[i + 1]->key) < 0, "order at level 0", i);
    }
    for (int level = 1; level < n->height; ++level) {
      if (last[level] != nullptr) {
        Check(last[level]->Next(level) == n, "link at a level", n->key.id);
        Check(last[level]->NextScore(level) == n->key.score,
              "score carried by a link", n->key.id);
      }
      last[level] = n;
    }
    const ModelPlayer& m = model.waiting()[i];
    Check(n->key.id == m.id && n->key.score == m.score,
          "list differs from model", i);
    if constexpr (Record::kKeepsWindow) {
      Check(n->key.range == m.range && n->key.lowerLimit == m.lowerLimit,
            "kept window differs from model", n->key.id);
    }
    Check(room.players.Find(room.players.KeyOf(n->key.id)) == n, "index misses the node",
          n->key.id);
    auto texts = [&](NumberSpan numbers) {
      std::vector<std::string> out;
      for (uint32_t number : numbers) {
        out.emplace_back(room.dictionary.Text(number));
        ++counts[out.back()];
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    Check(texts(n->key.tags()) == m.tags, "tags differ from model", n->key.id);
    Check(texts(n->key.blockedTags()) == m.blocked,
          "refused tags differ from model", n->key.id);
  }
  Check(room.dictionary.size() == counts.size(),
        "dictionary holds other texts", room.dictionary.size());
  for (const auto& [text, count] : counts) {
    const uint32_t number = room.dictionary.Find(text);
    Check(number != 0 && room.dictionary.Count(number) == count,
          "dictionary count differs", count);
  }
  for (int level = 1; level < height; ++level) {
    if (last[level] != nullptr) {
      Check(last[level]->Next(level) == nullptr, "level does not end",
            level);
    }
  }
}

// strtoull in base 10 is the model of ParseDecimalId. The copy ends at the
// first NUL, as C sees the text.
std::optional<uint64_t> ModelParse(const std::string& text) {
  const std::string c(text.c_str());
  char* end;
  errno = 0;
  const unsigned long long value = std::strtoull(c.c_str(), &end, 10);
  const bool digits =
      std::find_if(c.c_str(), static_cast<const char*>(end),
                   [](char ch) { return ch >= '0' && ch <= '9'; }) != end;
  if (!digits || errno == ERANGE) return std::nullopt;
  return value;
}

constexpr uint64_t kIdSpace = 12;
constexpr size_t kCrowdCap = 250;  // enough to pass the rounds on one side
const std::string kTags[] = {"a", "b", "", std::string("a\0b", 3), "\xc3\xa9",
                             "a longer tag kept on the heap"};
constexpr size_t kTagCount = std::size(kTags);

// Scores cluster so that neighbours are close: near 0, near 2^63, near
// 2^64 - 1, or in a small middle band.
uint64_t DrawScore(FuzzedDataProvider& in) {
  const uint64_t near = in.ConsumeIntegralInRange<uint64_t>(0, 3);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return near;
    case 1: return (uint64_t{1} << 63) - 2 + near;
    case 2: return UINT64_MAX - near;
    default: return 1000 + near;
  }
}

// Limits of every sign: small ones, and ones at and near the extremes.
int64_t DrawLimit(FuzzedDataProvider& in) {
  const int64_t small = in.ConsumeIntegralInRange<int64_t>(-4, 4);
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return INT64_MIN + (small < 0 ? -small : small);
    case 1: return INT64_MAX - (small < 0 ? -small : small);
    case 2: return small * (int64_t{1} << 60);
    default: return small;
  }
}

std::vector<std::string> DrawTags(FuzzedDataProvider& in) {
  std::vector<std::string> tags;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    const size_t k = in.ConsumeIntegralInRange<size_t>(0, kTagCount - 1);
    tags.push_back(kTags[k]);
  }
  return tags;
}

// A room and its model, given the same calls.
template <typename Record>
struct Lane {
  Lane(const PlayerComparator& compare, bool mutual)
      : room(compare, pairlot::HashKey{1, 2}), model(mutual) {}

  // Runs Match on both, the room's with its failAt-th allocation failing
  // unless failAt is -1; a call that throws must leave the room as the
  // model, which does not run it, still is.
  void Match(uint64_t id, uint64_t score, int64_t range, int64_t lowerLimit,
             const std::vector<std::string>& tags,
             const std::vector<std::string>& blocked, long failAt = -1) {
    uint64_t got;
    failing_allocator::countdown = failAt;
    try {
      got = room.Match(id, score, range, lowerLimit, tags, blocked);
    } catch (const std::bad_alloc&) {
      failing_allocator::countdown = -1;
      return;
    }
    failing_allocator::countdown = -1;
    Check(got == model.Match(id, score, range, lowerLimit, tags, blocked),
          "Match result differs", id);
  }

  void Cancel(uint64_t id) {
    Check(room.Cancel(id) == model.Cancel(id), "Cancel result differs", id);
  }

  BasicWaitingRoom<Record> room;
  ModelRoom model;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const PlayerComparator comparator;
  Lane<pairlot::Player> plain(comparator, false);
  Lane<pairlot::MutualPlayer> mutual(comparator, true);

  uint64_t nextCrowdId = kIdSpace + 1;

  while (in.remaining_bytes() > 0) {
    const uint64_t id = in.ConsumeIntegralInRange<uint64_t>(1, kIdSpace);
    const ModelPlayer* waiting = plain.model.Get(id);
    const int op = in.ConsumeIntegralInRange(0, 6);
    switch (op) {
      case 0:  // a call with a freely drawn score, new or repeated
      case 1:
      case 6: {  // the same, with one of its allocations failing
        const bool repeat = waiting != nullptr && in.ConsumeBool();
        const uint64_t score = repeat ? waiting->score : DrawScore(in);
        // The mutual room repeats its own participant's score.
        const ModelPlayer* mutualWaiting = mutual.model.Get(id);
        const uint64_t mutualScore =
            repeat && mutualWaiting != nullptr ? mutualWaiting->score : score;
        const int64_t range = DrawLimit(in);
        const int64_t lowerLimit = DrawLimit(in);
        const std::vector<std::string> tags = DrawTags(in);
        const std::vector<std::string> blocked = DrawTags(in);
        const long failAt = op == 6 ? in.ConsumeIntegralInRange(0, 6) : -1;
        plain.Match(id, score, range, lowerLimit, tags, blocked, failAt);
        mutual.Match(id, mutualScore, range, lowerLimit, tags, blocked,
                     failAt);
        break;
      }
      case 2:
      case 3:
        plain.Cancel(id);
        mutual.Cancel(id);
        break;
      case 4: {
        // A crowd that refuses itself and every tagged participant, so
        // that searches near it run into the limit of rounds on a side.
        std::vector<std::string> refused(std::begin(kTags), std::end(kTags));
        refused.push_back("c");
        const uint64_t score = DrawScore(in);
        const int n = in.ConsumeIntegralInRange(1, 120);
        for (int k = 0; k < n; ++k) {
          if (plain.model.waiting().size() < kCrowdCap) {
            plain.Match(nextCrowdId + k, score, 0, 0, {"c"}, refused);
          }
          if (mutual.model.waiting().size() < kCrowdCap) {
            mutual.Match(nextCrowdId + k, score, 0, 0, {"c"}, refused);
          }
        }
        nextCrowdId += n;
        break;
      }
      default: {
        const std::string text = in.ConsumeRandomLengthString(24);
        Check(pairlot::ParseDecimalId(text) == ModelParse(text),
              "ParseDecimalId differs from strtoull", text.size());
        break;
      }
    }
    CheckRoom(plain.room, plain.model);
    CheckRoom(mutual.room, mutual.model);
  }
  return 0;
}
