// One pairing pool as the binding sees it: the waiting participants in score
// order, an index from id to each one's node, the dictionary of their tags,
// and the decimal reading of ids and scores. Record is Player, or
// MutualPlayer for a pool where each waiting participant keeps the window of
// its last call.
//
// Invariants: an id is in players exactly when list holds a node with that
// id, and players maps it to that node. dictionary counts every tag place
// of every node in list, and nothing else.
//
// Every operation either completes or throws with the pool as it was.
// Thread rule: no locks; use a room from one thread at a time.

#ifndef PAIRLOT_WAITING_ROOM_H_
#define PAIRLOT_WAITING_ROOM_H_

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "id_index.h"
#include "keyed_hash.h"
#include "player.h"
#include "skiplist.h"
#include "tag_dictionary.h"

namespace pairlot {

template <typename Record>
struct BasicWaitingRoom {
  using List = SkipList<Record, PlayerComparator>;
  using Node = typename List::Node;

  // key keys the hashes of the index and the dictionary.
  explicit BasicWaitingRoom(const PlayerComparator& compare,
                            const HashKey& key = HashKey::Random())
      : list(compare, Record()), players(key), dictionary(key) {}

  // Pairs participant id with a waiting partner and withdraws both, or
  // leaves it waiting. A participant already waiting keeps the tags of its
  // first call; a kept window is this call's, paired or not. Returns the
  // partner's id, or 0 when it waits.
  uint64_t Match(uint64_t id, uint64_t score, int64_t range,
                 int64_t lowerLimit, const std::vector<std::string>& tags,
                 const std::vector<std::string>& blockedTags);

  // Withdraws participant id; false when it was not waiting.
  bool Cancel(uint64_t id);

  List list;
  IdIndex<Node> players;
  TagDictionary dictionary;

 private:
  // Gives record this call's window, where Record keeps one.
  static void KeepWindow(const Record& record, int64_t range,
                         int64_t lowerLimit);

  // Withdraws the participant of a node in the list, whose key in the
  // index is key; returns its id.
  uint64_t Withdraw(const Node* node, const typename IdIndex<Node>::Key& key);

  // Withdraws a partner that the list's search found; returns its id.
  uint64_t Withdraw(const Node* partner) {
    return Withdraw(partner, players.KeyOf(partner->key.id));
  }
};

using WaitingRoom = BasicWaitingRoom<Player>;
using PlayerList = SkipList<Player, PlayerComparator>;
using MutualWaitingRoom = BasicWaitingRoom<MutualPlayer>;
using MutualPlayerList = SkipList<MutualPlayer, PlayerComparator>;

// Reads text as strtoull does in base 10: leading white space skipped, an
// optional sign, digits up to the first non-digit, the rest ignored; a minus
// sign negates modulo 2^64. Empty when no digit is read or the digits exceed
// 2^64 - 1.
std::optional<uint64_t> ParseDecimalId(std::string_view text);

template <typename Record>
uint64_t BasicWaitingRoom<Record>::Match(
    uint64_t id, uint64_t score, int64_t range, int64_t lowerLimit,
    const std::vector<std::string>& tags,
    const std::vector<std::string>& blockedTags) {
  const auto key = players.KeyOf(id);
  Node* const waiting = players.Find(key);
  Node* placed;
  if (waiting == nullptr) {
    // Room in the index first, so that nothing can fail after the search.
    players.Reserve(players.size() + 1);
    const Record newcomer(id, score, dictionary.Intern(tags, blockedTags));
    KeepWindow(newcomer, range, lowerLimit);
    const Node* partner;
    try {
      partner = list.Match(newcomer, range, lowerLimit, &placed);
    } catch (...) {
      dictionary.Release(newcomer.tagNumbers);
      throw;
    }
    if (partner == nullptr) {
      players.Add(key, placed);
      return 0;
    }
    dictionary.Release(newcomer.tagNumbers);
    return Withdraw(partner);
  }

  if (waiting->key.score == score) {
    // Already linked, so the search allocates nothing and cannot throw.
    KeepWindow(waiting->key, range, lowerLimit);
    const Node* partner = list.Match(waiting->key, range, lowerLimit);
    if (partner == nullptr) return 0;
    const uint64_t peer = Withdraw(partner);
    Withdraw(waiting, key);
    return peer;
  }

  // A move: the old node is kept aside until the search has succeeded, so
  // that a failure to allocate the new one can put it back.
  const Record moved(id, score, waiting->key.tagNumbers);
  KeepWindow(moved, range, lowerLimit);
  typename List::NodePtr old = list.Unlink(waiting->key);
  const Node* partner;
  try {
    partner = list.Match(moved, range, lowerLimit, &placed);
  } catch (...) {
    list.Relink(std::move(old));
    throw;
  }
  if (partner == nullptr) {
    players.Replace(key, placed);
    return 0;
  }
  const uint64_t peer = Withdraw(partner);
  dictionary.Release(moved.tagNumbers);
  players.Remove(key);
  return peer;
}

template <typename Record>
bool BasicWaitingRoom<Record>::Cancel(uint64_t id) {
  const auto key = players.KeyOf(id);
  const Node* waiting = players.Find(key);
  if (waiting == nullptr) return false;
  Withdraw(waiting, key);
  return true;
}

template <typename Record>
void BasicWaitingRoom<Record>::KeepWindow(const Record& record, int64_t range,
                                          int64_t lowerLimit) {
  if constexpr (Record::kKeepsWindow) {
    record.range = range;
    record.lowerLimit = lowerLimit;
  }
}

template <typename Record>
uint64_t BasicWaitingRoom<Record>::Withdraw(
    const Node* node, const typename IdIndex<Node>::Key& key) {
  dictionary.Release(node->key.tagNumbers);
  list.Delete(node->key);  // the node's key dies here
  players.Remove(key);
  return key.id;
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
