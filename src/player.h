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
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pairlot {

// A sorted sequence of tags, viewed inside the block of a TagLists.
class TagSpan {
 public:
  TagSpan() = default;
  TagSpan(const uint32_t* offsets, uint32_t count, const char* bytes)
      : offsets_(offsets), bytes_(bytes), count_(count) {}

  size_t size() const { return count_; }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_ + offsets_[i], offsets_[i + 1] - offsets_[i]);
  }

 private:
  const uint32_t* offsets_ = nullptr;  // count_ + 1 entries
  const char* bytes_ = nullptr;
  uint32_t count_ = 0;
};

// A participant's own tags and the tags it refuses, each sorted, held in a
// single block, so that a copy of a record costs at most one allocation and
// usually none: a block of up to kInlineWords words is kept inside the
// object, where the partner search finds it next to the record's score. The
// block, in 32-bit words: the two counts a and b, then a + b + 1 byte
// offsets into the text, then the text; the own tags are strings 0 to
// a - 1, the refused ones a to a + b - 1.
class TagLists {
 public:
  TagLists() = default;
  // Sorts both sequences; duplicates stay. Throws std::length_error when
  // the text exceeds 4 GiB - 1.
  TagLists(std::vector<std::string> own, std::vector<std::string> refused);
  TagLists(const TagLists& other);
  TagLists(TagLists&& other) noexcept;
  TagLists& operator=(TagLists other) noexcept;
  ~TagLists();

  TagSpan Own() const;
  TagSpan Refused() const;

 private:
  static constexpr size_t kInlineWords = 10;
  // In words_[0], which otherwise holds a count: the block is on the heap
  // and words_[2] and words_[3] hold its address.
  static constexpr uint32_t kOnHeap = UINT32_MAX;

  // The size of a block, in words.
  static size_t Words(const uint32_t* block);

  const uint32_t* Block() const;
  uint32_t* Heap() const;
  void SetHeap(uint32_t* block);

  uint32_t words_[kInlineWords] = {0, 0, 0};  // the empty block
};

struct Player {
  // The empty record: id 0, score 0, no tags. Serves as a list head's key.
  Player() = default;

  // Takes the tag sequences over and sorts each ascending; duplicates stay.
  Player(uint64_t id, uint64_t score, std::vector<std::string> tags,
         std::vector<std::string> blockedTags);

  TagSpan tags() const { return tagLists.Own(); }            // own labels
  TagSpan blockedTags() const { return tagLists.Refused(); }  // refused ones

  uint64_t id = 0;
  uint64_t score = 0;
  TagLists tagLists;
};

// Orders players by score, then id. Records with the same id are equal
// whatever their scores: a pool holds at most one record per id.
struct PlayerComparator {
  // Negative when a orders before b, zero when equal, positive after.
  int operator()(const Player& a, const Player& b) const;
};

inline TagLists::TagLists(std::vector<std::string> own,
                          std::vector<std::string> refused) {
  std::sort(own.begin(), own.end());
  std::sort(refused.begin(), refused.end());
  uint64_t text = 0;
  for (const std::string& tag : own) text += tag.size();
  for (const std::string& tag : refused) text += tag.size();
  const uint64_t count = own.size() + refused.size();
  if (text > UINT32_MAX || count > UINT32_MAX - 4) {
    throw std::length_error("tags too long");
  }
  const size_t words = 3 + count + (text + 3) / 4;
  uint32_t* block = words_;
  if (words > kInlineWords) {
    block = new uint32_t[words];
    SetHeap(block);
  }
  block[1] = static_cast<uint32_t>(refused.size());
  uint32_t* offset = &block[2];
  char* bytes = reinterpret_cast<char*>(&block[3 + count]);
  uint32_t at = 0;
  *offset++ = 0;
  for (const auto* tags : {&own, &refused}) {
    for (const std::string& tag : *tags) {
      std::memcpy(bytes + at, tag.data(), tag.size());
      at += static_cast<uint32_t>(tag.size());
      *offset++ = at;
    }
  }
  block[0] = static_cast<uint32_t>(own.size());  // last: it may mark the heap
  if (block != words_) words_[0] = kOnHeap;
}

inline TagLists::TagLists(const TagLists& other) {
  if (other.words_[0] != kOnHeap) {
    std::memcpy(words_, other.words_, sizeof words_);
    return;
  }
  const uint32_t* from = other.Heap();
  const size_t words = Words(from);
  uint32_t* block = new uint32_t[words];
  std::memcpy(block, from, words * sizeof(uint32_t));
  SetHeap(block);
}

inline TagLists::TagLists(TagLists&& other) noexcept {
  std::memcpy(words_, other.words_, sizeof words_);
  other.words_[0] = other.words_[1] = other.words_[2] = 0;
}

inline TagLists& TagLists::operator=(TagLists other) noexcept {
  std::swap(words_, other.words_);
  return *this;
}

inline TagLists::~TagLists() {
  if (words_[0] == kOnHeap) delete[] Heap();
}

inline size_t TagLists::Words(const uint32_t* block) {
  const size_t count = size_t{block[0]} + block[1];
  return 3 + count + (size_t{block[2 + count]} + 3) / 4;
}

inline const uint32_t* TagLists::Block() const {
  return words_[0] == kOnHeap ? Heap() : words_;
}

inline uint32_t* TagLists::Heap() const {
  uint32_t* block;
  std::memcpy(&block, &words_[2], sizeof block);
  return block;
}

inline void TagLists::SetHeap(uint32_t* block) {
  words_[0] = kOnHeap;
  std::memcpy(&words_[2], &block, sizeof block);
}

inline TagSpan TagLists::Own() const {
  const uint32_t* block = Block();
  return TagSpan(&block[2], block[0],
                 reinterpret_cast<const char*>(&block[3 + block[0] + block[1]]));
}

inline TagSpan TagLists::Refused() const {
  const uint32_t* block = Block();
  return TagSpan(&block[2 + block[0]], block[1],
                 reinterpret_cast<const char*>(&block[3 + block[0] + block[1]]));
}

inline Player::Player(uint64_t id, uint64_t score,
                      std::vector<std::string> tags,
                      std::vector<std::string> blockedTags)
    : id(id),
      score(score),
      tagLists(std::move(tags), std::move(blockedTags)) {}

inline int PlayerComparator::operator()(const Player& a,
                                        const Player& b) const {
  if (a.id == b.id) return 0;
  if (a.score != b.score) return a.score < b.score ? -1 : 1;
  return a.id < b.id ? -1 : 1;
}

}  // namespace pairlot

#endif  // PAIRLOT_PLAYER_H_
