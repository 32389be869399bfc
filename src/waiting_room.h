// One pairing pool as the binding sees it: the waiting participants in score
// order plus an index by id, and the decimal reading of ids and scores.
//
// Invariant: an id is in players exactly when list holds a node with that
// id, and that node's key is a copy of the indexed record (same id, score
// and tags).
//
// Every operation either completes or throws with the pool as it was.
// Thread rule: no locks; use a room from one thread at a time.

#ifndef PAIRLOT_WAITING_ROOM_H_
#define PAIRLOT_WAITING_ROOM_H_

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "player.h"
#include "skiplist.h"

namespace pairlot {

using PlayerList = SkipList<Player, PlayerComparator>;

struct WaitingRoom {
  explicit WaitingRoom(const PlayerComparator& compare)
      : list(compare, Player()) {}

  // Pairs participant id with a waiting partner and withdraws both, or
  // leaves it waiting. A participant already waiting keeps the tags of its
  // first call. Returns the partner's id, or 0 when it waits.
  uint64_t Match(uint64_t id, uint64_t score, int64_t range,
                 int64_t lowerLimit, std::vector<std::string> tags,
                 std::vector<std::string> blockedTags);

  // Withdraws participant id; false when it was not waiting.
  bool Cancel(uint64_t id);

  PlayerList list;
  std::unordered_map<uint64_t, Player> players;

 private:
  // Withdraws a partner found by the list's search; returns its id.
  uint64_t TakePartner(const PlayerList::Node* partner);
};

// Reads text as strtoull does in base 10: leading white space skipped, an
// optional sign, digits up to the first non-digit, the rest ignored; a minus
// sign negates modulo 2^64. Empty when no digit is read or the digits exceed
// 2^64 - 1.
std::optional<uint64_t> ParseDecimalId(std::string_view text);

inline uint64_t WaitingRoom::Match(uint64_t id, uint64_t score, int64_t range,
                                   int64_t lowerLimit,
                                   std::vector<std::string> tags,
                                   std::vector<std::string> blockedTags) {
  const auto waiting = players.find(id);
  if (waiting == players.end()) {
    Player newcomer(id, score, std::move(tags), std::move(blockedTags));
    const PlayerList::Node* partner = list.Match(newcomer, range, lowerLimit);
    if (partner != nullptr) return TakePartner(partner);
    try {
      players.emplace(id, std::move(newcomer));
    } catch (...) {
      list.Delete(newcomer);  // id and score survive a move
      throw;
    }
    return 0;
  }

  Player& searcher = waiting->second;
  if (searcher.score == score) {
    // Already linked, so the search allocates nothing and cannot throw.
    const PlayerList::Node* partner = list.Match(searcher, range, lowerLimit);
    if (partner == nullptr) return 0;
    list.Delete(searcher);
    const uint64_t peer = TakePartner(partner);
    players.erase(waiting);
    return peer;
  }

  // A move: the old node is kept aside until the search has succeeded, so
  // that a failure to allocate the new one can put it back.
  PlayerList::NodePtr old = list.Unlink(searcher);
  const uint64_t oldScore = searcher.score;
  searcher.score = score;
  const PlayerList::Node* partner;
  try {
    partner = list.Match(searcher, range, lowerLimit);
  } catch (...) {
    searcher.score = oldScore;
    list.Relink(std::move(old));
    throw;
  }
  if (partner == nullptr) return 0;
  const uint64_t peer = TakePartner(partner);
  players.erase(waiting);
  return peer;
}

inline bool WaitingRoom::Cancel(uint64_t id) {
  const auto waiting = players.find(id);
  if (waiting == players.end()) return false;
  list.Delete(waiting->second);
  players.erase(waiting);
  return true;
}

inline uint64_t WaitingRoom::TakePartner(const PlayerList::Node* partner) {
  const uint64_t peer = partner->key.id;  // the key dies with its node
  list.Delete(partner->key);
  players.erase(peer);
  return peer;
}

inline std::optional<uint64_t> ParseDecimalId(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string_view::npos) return std::nullopt;
  const bool negative = text[i] == '-';
  if (negative || text[i] == '+') ++i;
  uint64_t value;
  const auto [end, error] =
      std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return negative ? 0 - value : value;
}

}  // namespace pairlot

#endif  // PAIRLOT_WAITING_ROOM_H_
