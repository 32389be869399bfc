// A plain model of a pool, for the core's tests and its fuzz harness: a
// sorted vector searched the obvious way, with 128-bit arithmetic so that no
// difference can overflow. A mutual model keeps each participant's window of
// its last call and asks it of every candidate too.

#ifndef PAIRLOT_TEST_MODEL_ROOM_H_
#define PAIRLOT_TEST_MODEL_ROOM_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "waiting_room.h"

namespace pairlot {

struct ModelPlayer {
  uint64_t id;
  uint64_t score;
  std::vector<std::string> tags;     // sorted
  std::vector<std::string> blocked;  // sorted
  int64_t range;                     // the window of the last call
  int64_t lowerLimit;
};

class ModelRoom {
 public:
  explicit ModelRoom(bool mutual) : mutual_(mutual) {}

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
      searcher = {id, score, std::move(tags), std::move(blocked), 0, 0};
    }
    searcher.range = range;
    searcher.lowerLimit = lowerLimit;

    const auto place = std::find_if(
        waiting_.begin(), waiting_.end(), [&](const ModelPlayer& p) {
          return p.score > score || (p.score == score && p.id > id);
        });
    const size_t pos = place - waiting_.begin();
    // Round r examines the r-th nearest below, then the r-th nearest above.
    for (size_t round = 0; round < PlayerList::kSearchRounds; ++round) {
      for (const size_t i : {pos - 1 - round, pos + round}) {
        if (i >= waiting_.size()) continue;  // past either end (unsigned)
        if (Acceptable(searcher, waiting_[i])) {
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

  // Whether a window holds the difference d, its owner's partner's score
  // minus its owner's.
  static bool Holds(__int128 d, int64_t range, int64_t lowerLimit) {
    if (d > range || d < -static_cast<__int128>(range)) return false;
    return d >= 0 || d >= lowerLimit;
  }

  static bool Shares(const std::vector<std::string>& a,
                     const std::vector<std::string>& b) {
    for (const std::string& x : a) {
      if (std::find(b.begin(), b.end(), x) != b.end()) return true;
    }
    return false;
  }

  // The searcher s carries the window of its call.
  bool Acceptable(const ModelPlayer& s, const ModelPlayer& c) const {
    const __int128 d = static_cast<__int128>(c.score) - s.score;
    if (!Holds(d, s.range, s.lowerLimit)) return false;
    if (mutual_ && !Holds(-d, c.range, c.lowerLimit)) return false;
    return !Shares(s.tags, c.blocked) && !Shares(c.tags, s.blocked);
  }

  bool mutual_;
  std::vector<ModelPlayer> waiting_;  // ascending by (score, id)
};

}  // namespace pairlot

#endif  // PAIRLOT_TEST_MODEL_ROOM_H_
