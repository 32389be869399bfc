// The record of one participant in a pairing pool, and the order in which
// the pool keeps participants: by score, then by id.
//
// Tags are byte strings (UTF-8 text as the caller gave it), kept sorted in
// std::string order: unsigned bytes compared over the common prefix, a
// prefix ordering before the longer string. The partner search merges two
// sorted tag sequences, so it must use this same order.

#ifndef PAIRLOT_PLAYER_H_
#define PAIRLOT_PLAYER_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pairlot {

struct Player {
  // The empty record: id 0, score 0, no tags. Serves as a list head's key.
  Player() = default;

  // Takes the tag sequences over and sorts each ascending; duplicates stay.
  Player(uint64_t id, uint64_t score, std::vector<std::string> tags,
         std::vector<std::string> blockedTags);

  uint64_t id = 0;
  uint64_t score = 0;
  std::vector<std::string> tags;         // the participant's own labels
  std::vector<std::string> blockedTags;  // labels it refuses in a partner
};

// Orders players by score, then id. Records with the same id are equal
// whatever their scores: a pool holds at most one record per id.
struct PlayerComparator {
  // Negative when a orders before b, zero when equal, positive after.
  int operator()(const Player& a, const Player& b) const;
};

inline Player::Player(uint64_t id, uint64_t score,
                      std::vector<std::string> tags,
                      std::vector<std::string> blockedTags)
    : id(id),
      score(score),
      tags(std::move(tags)),
      blockedTags(std::move(blockedTags)) {
  std::sort(this->tags.begin(), this->tags.end());
  std::sort(this->blockedTags.begin(), this->blockedTags.end());
}

inline int PlayerComparator::operator()(const Player& a,
                                        const Player& b) const {
  if (a.id == b.id) return 0;
  if (a.score != b.score) return a.score < b.score ? -1 : 1;
  return a.id < b.id ? -1 : 1;
}

}  // namespace pairlot

#endif  // PAIRLOT_PLAYER_H_
