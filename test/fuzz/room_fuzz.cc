// libFuzzer harness for the matching core: decodes its input into a sequence
// of pool operations, runs them against a WaitingRoom and against a plain
// model (a sorted vector searched the obvious way), compares every result and
// checks the list, the index and the tag dictionary after each step. Some
// calls run with one of their allocations failing; they must throw and
// leave the room as the model still is.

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
#include "waiting_room.h"

// libFuzzer's own containers keep ASan's operator new and reach the
// replaced operator delete, which ASan would report as a mismatch.
extern "C" const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0";
}

namespace {

using pairlot::NumberSpan;
using pairlot::PlayerComparator;
using pairlot::PlayerList;
using pairlot::WaitingRoom;

struct ModelPlayer {
  uint64_t id;
  uint64_t score;
  std::vector<std::string> tags;     // sorted
  std::vector<std::string> blocked;  // sorted
};

bool Shares(const std::vector<std::string>& a,
            const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

// The pairing rule written out directly, with 128-bit arithmetic so that no
// difference can overflow.
class ModelRoom {
 public:
  uint64_t Match(uint64_t id, uint64_t score, int64_t range,
                 int64_t lowerLimit, std::vector<std::string> tags,
                 std::vector<std::string> blocked) {
    ModelPlayer searcher;
    const auto at = Find(id);
    if (at != waiting_.end()) {
      searcher = std::move(*at);
      waiting_.erase(at);
      searcher.score = score;
    } else {
      std::sort(tags.begin(), tags.end());
      std::sort(blocked.begin(), blocked.end());
      searcher = {id, score, std::move(tags), std::move(blocked)};
    }

    const auto place = std::find_if(
        waiting_.begin(), waiting_.end(), [&](const ModelPlayer& p) {
          return p.score > score || (p.score == score && p.id > id);
        });
    const size_t pos = place - waiting_.begin();
    // Round r examines the r-th nearest below, then the r-th nearest above.
    for (size_t round = 0; round < PlayerList::kSearchRounds; ++round) {
      for (const size_t i : {pos - 1 - round, pos + round}) {
        if (i >= waiting_.size()) continue;  // past either end (unsigned)
        if (Acceptable(searcher, waiting_[i], range, lowerLimit)) {
          const uint64_t peer = waiting_[i].id;
          waiting_.erase(waiting_.begin() + i);
          return peer;
        }
      }
    }
    waiting_.insert(waiting_.begin() + pos, std::move(searcher));
    return 0;
  }

  bool Cancel(uint64_t id) {
    const auto at = Find(id);
    if (at == waiting_.end()) return false;
    waiting_.erase(at);
    return true;
  }

  const ModelPlayer* Get(uint64_t id) const {
    for (const ModelPlayer& p : waiting_) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }

  const std::vector<ModelPlayer>& waiting() const { return waiting_; }

 private:
  std::vector<ModelPlayer>::iterator Find(uint64_t id) {
    return std::find_if(waiting_.begin(), waiting_.end(),
                        [&](const ModelPlayer& p) { return p.id == id; });
  }

  static bool Acceptable(const ModelPlayer& s, const ModelPlayer& c,
                         int64_t range, int64_t lowerLimit) {
    const __int128 d = static_cast<__int128>(c.score) - s.score;
    if (d > range || d < -static_cast<__int128>(range)) return false;
    if (d < 0 && d < lowerLimit) return false;
    return !Shares(s.tags, c.blocked) && !Shares(c.tags, s.blocked);
  }

  std::vector<ModelPlayer> waiting_;  // ascending by (score, id)
};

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
void CheckRoom(const WaitingRoom& room, const ModelRoom& model) {
  const PlayerComparator compare;
  const int height = room.list.Height();
  Check(height >= 1 && height <= PlayerList::kHeightLimit, "list height",
        height);

  std::vector<const PlayerList::Node*> nodes;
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
  std::vector<const PlayerList::Node*> last(height, nullptr);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const PlayerComparator comparator;
  WaitingRoom room(comparator, pairlot::HashKey{1, 2});
  ModelRoom model;

  uint64_t nextCrowdId = kIdSpace + 1;

  while (in.remaining_bytes() > 0) {
    const uint64_t id = in.ConsumeIntegralInRange<uint64_t>(1, kIdSpace);
    const ModelPlayer* waiting = model.Get(id);
    const int op = in.ConsumeIntegralInRange(0, 6);
    switch (op) {
      case 0:  // a call with a freely drawn score, new or repeated
      case 1:
      case 6: {  // the same, with one of its allocations failing
        const uint64_t score = waiting != nullptr && in.ConsumeBool()
                                   ? waiting->score
                                   : DrawScore(in);
        const int64_t range = DrawLimit(in);
        const int64_t lowerLimit = DrawLimit(in);
        std::vector<std::string> tags = DrawTags(in);
        std::vector<std::string> blocked = DrawTags(in);
        uint64_t got;
        failing_allocator::countdown =
            op == 6 ? in.ConsumeIntegralInRange(0, 6) : -1;
        try {
          got = room.Match(id, score, range, lowerLimit, tags, blocked);
        } catch (const std::bad_alloc&) {
          failing_allocator::countdown = -1;
          break;  // the model has not moved either
        }
        failing_allocator::countdown = -1;
        Check(got == model.Match(id, score, range, lowerLimit, tags, blocked),
              "Match result differs", id);
        break;
      }
      case 2:
      case 3:
        Check(room.Cancel(id) == model.Cancel(id), "Cancel result differs", id);
        break;
      case 4: {
        // A crowd that refuses itself and every tagged participant, so
        // that searches near it run into the limit of rounds on a side.
        std::vector<std::string> refused(std::begin(kTags), std::end(kTags));
        refused.push_back("c");
        const uint64_t score = DrawScore(in);
        int n = in.ConsumeIntegralInRange(1, 120);
        for (; n > 0 && model.waiting().size() < kCrowdCap; --n) {
          const uint64_t crowdId = nextCrowdId++;
          const uint64_t got =
              room.Match(crowdId, score, 0, 0, {"c"}, refused);
          Check(got == model.Match(crowdId, score, 0, 0, {"c"}, refused),
                "Match result differs", crowdId);
        }
        break;
      }
      default: {
        const std::string text = in.ConsumeRandomLengthString(24);
        Check(pairlot::ParseDecimalId(text) == ModelParse(text),
              "ParseDecimalId differs from strtoull", text.size());
        break;
      }
    }
    CheckRoom(room, model);
  }
  return 0;
}
