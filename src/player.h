// The record of one participant in a pairing pool, and the order in which
// the pool keeps participants: by score, then by id. A mutual pool's record
// adds the participant's own score window.
//
// A record holds its tags as numbers that its pool's TagDictionary gave
// their texts, each sequence sorted ascending by number. Equal texts have
// equal numbers within a pool, so the partner search, which merges two
// sorted sequences to find a common element, compares integers and never
// reads a tag's bytes.

#ifndef PAIRLOT_PLAYER_H_
#define PAIRLOT_PLAYER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pairlot {

// A sorted sequence of tag numbers, viewed inside a TagNumbers.
class NumberSpan {
 public:
  NumberSpan(const uint32_t* numbers, uint32_t count)
      : numbers_(numbers), count_(count) {}

  size_t size() const { return count_; }
  uint32_t operator[](size_t i) const { return numbers_[i]; }
  const uint32_t* begin() const { return numbers_; }
  const uint32_t* end() const { return numbers_ + count_; }

 private:
  const uint32_t* numbers_;
  uint32_t count_;
};

// A participant's own tag numbers and refused ones. Up to kInline numbers
// in all are kept inside the object, so that the usual record of two own
// tags and one refused fits with its list links in one cache line; more go
// to one heap block. Layout, in 32-bit words: inside, words_[0] holds the
// own count in its low half and the refused count in its high half, and
// words_[1..3] the numbers, own first; on the heap, words_[0] is kOnHeap
// and words_[2..3] hold the block's address, whose words are the two
// counts and then the numbers.
class TagNumbers {
 public:
  TagNumbers() = default;
  // Room for own + refused numbers, all 0, to be filled through Numbers()
  // and then sorted with Sort(). Throws std::bad_alloc, or
  // std::length_error when there are more than 2^32 - 3 in all.
  TagNumbers(size_t own, size_t refused);
  TagNumbers(const TagNumbers& other);
  TagNumbers(TagNumbers&& other) noexcept;
  TagNumbers& operator=(TagNumbers other) noexcept;
  ~TagNumbers();

  // The own numbers, then the refused ones.
  uint32_t* Numbers();
  // Sorts each of the two sequences ascending; duplicates stay.
  void Sort();

  NumberSpan Own() const;
  NumberSpan Refused() const;
  // All the numbers, own then refused.
  NumberSpan All() const;

 private:
  static constexpr size_t kInline = 3;
  static constexpr uint32_t kOnHeap = UINT32_MAX;

  bool OnHeap() const { return words_[0] == kOnHeap; }
  uint32_t* Heap() const;
  const uint32_t* Begin() const { return OnHeap() ? Heap() + 2 : &words_[1]; }
  uint32_t OwnCount() const;
  uint32_t RefusedCount() const;

  uint32_t words_[4] = {0, 0, 0, 0};
};

struct Player {
  // The empty record: id 0, score 0, no tags. Serves as a list head's key.
  Player() = default;
  Player(uint64_t id, uint64_t score, TagNumbers tags)
      : id(id), score(score), tagNumbers(std::move(tags)) {}

  NumberSpan tags() const { return tagNumbers.Own(); }            // own labels
  NumberSpan blockedTags() const { return tagNumbers.Refused(); }  // refused

  // Whether the record keeps a score window of its own; see MutualPlayer.
  static constexpr bool kKeepsWindow = false;

  uint64_t id = 0;
  uint64_t score = 0;
  TagNumbers tagNumbers;
};

// A participant of a mutual pool, which also keeps the score window of its
// last call: a searcher is acceptable to it only when that window, read as
// the searcher's own window is read, holds the searcher's score as seen from
// this participant. The window is not part of the order, so the copy in a
// list node may change in place. With its list links, a node of height 1
// still fits one cache line.
struct MutualPlayer : Player {
  using Player::Player;

  static constexpr bool kKeepsWindow = true;

  mutable int64_t range = 0;
  mutable int64_t lowerLimit = 0;
};

// Orders players by score, then id. Records with the same id are equal
// whatever their scores: a pool holds at most one record per id.
struct PlayerComparator {
  // Negative when a orders before b, zero when equal, positive after.
  int operator()(const Player& a, const Player& b) const;
};

inline TagNumbers::TagNumbers(size_t own, size_t refused) {
  if (own + refused <= kInline) {
    words_[0] = static_cast<uint32_t>(own | refused << 16);
    return;
  }
  if (own > UINT32_MAX - 2 - refused) throw std::length_error("too many tags");
  uint32_t* block = new uint32_t[2 + own + refused]();
  block[0] = static_cast<uint32_t>(own);
  block[1] = static_cast<uint32_t>(refused);
  words_[0] = kOnHeap;
  std::memcpy(&words_[2], &block, sizeof block);
}

inline TagNumbers::TagNumbers(const TagNumbers& other) {
  if (!other.OnHeap()) {
    std::memcpy(words_, other.words_, sizeof words_);
    return;
  }
  const uint32_t* from = other.Heap();
  const size_t words = size_t{2} + from[0] + from[1];
  uint32_t* block = new uint32_t[words];
  std::memcpy(block, from, words * sizeof(uint32_t));
  words_[0] = kOnHeap;
  std::memcpy(&words_[2], &block, sizeof block);
}

inline TagNumbers::TagNumbers(TagNumbers&& other) noexcept {
  std::memcpy(words_, other.words_, sizeof words_);
  other.words_[0] = 0;
}

inline TagNumbers& TagNumbers::operator=(TagNumbers other) noexcept {
  std::swap(words_, other.words_);
  return *this;
}

inline TagNumbers::~TagNumbers() {
  if (OnHeap()) delete[] Heap();
}

inline uint32_t* TagNumbers::Heap() const {
  uint32_t* block;
  std::memcpy(&block, &words_[2], sizeof block);
  return block;
}

inline uint32_t TagNumbers::OwnCount() const {
  return OnHeap() ? Heap()[0] : words_[0] & 0xffff;
}

inline uint32_t TagNumbers::RefusedCount() const {
  return OnHeap() ? Heap()[1] : words_[0] >> 16;
}

inline uint32_t* TagNumbers::Numbers() {
  return const_cast<uint32_t*>(Begin());
}

inline void TagNumbers::Sort() {
  uint32_t* numbers = Numbers();
  const uint32_t own = OwnCount();
  const uint32_t refused = RefusedCount();
  // Most sequences hold one number or none: spare them the call.
  if (own > 1) std::sort(numbers, numbers + own);
  if (refused > 1) std::sort(numbers + own, numbers + own + refused);
}

inline NumberSpan TagNumbers::Own() const {
  return NumberSpan(Begin(), OwnCount());
}

inline NumberSpan TagNumbers::Refused() const {
  return NumberSpan(Begin() + OwnCount(), RefusedCount());
}

inline NumberSpan TagNumbers::All() const {
  return NumberSpan(Begin(), OwnCount() + RefusedCount());
}

inline int PlayerComparator::operator()(const Player& a,
                                        const Player& b) const {
  if (a.id == b.id) return 0;
  if (a.score != b.score) return a.score < b.score ? -1 : 1;
  return a.id < b.id ? -1 : 1;
}

}  // namespace pairlot

#endif  // PAIRLOT_PLAYER_H_
