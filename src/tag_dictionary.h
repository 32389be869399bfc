// The tags of one pool: each distinct text once, with the number of tag
// places in waiting records that hold it, and a small number that the
// records carry instead of the text. Texts are byte strings of any length,
// compared byte for byte; NUL is an ordinary byte.
//
// Invariants:
// (1) A number names one text while its count is above 0; a text has at
//     most one number. Numbers start at 1.
// (2) The table holds exactly the texts whose count is above 0.
// (3) A text whose count drops to 0 is forgotten at once, its bytes freed
//     and its number kept for reuse; an empty dictionary holds no memory.
//
// Thread rule: no locks; use a dictionary from one thread at a time.

#ifndef PAIRLOT_TAG_DICTIONARY_H_
#define PAIRLOT_TAG_DICTIONARY_H_

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "flat_table.h"
#include "keyed_hash.h"
#include "player.h"

namespace pairlot {

class TagDictionary {
 public:
  explicit TagDictionary(const HashKey& key) : key_(key), table_(SlotHash{}) {}
  ~TagDictionary();

  TagDictionary(const TagDictionary&) = delete;
  TagDictionary& operator=(const TagDictionary&) = delete;

  // The numbers of own and refused, each sorted, every text counted once
  // more for each place it takes. Throws std::bad_alloc or
  // std::length_error, and then nothing has changed.
  TagNumbers Intern(const std::vector<std::string>& own,
                    const std::vector<std::string>& refused);

  // Counts each number of tags, which Intern returned, once less. Never
  // throws.
  void Release(const TagNumbers& tags);

  // The number of text, or 0 when the dictionary does not hold it.
  uint32_t Find(std::string_view text) const;

  // The text and the count of a number that names one.
  std::string_view Text(uint32_t number) const;
  uint32_t Count(uint32_t number) const { return At(number).count; }

  // The number of distinct texts held.
  size_t size() const { return table_.size(); }

 private:
  // Texts up to kInlineText bytes are kept inside their entry.
  static constexpr size_t kInlineText = 8;

  struct Entry {
    uint32_t length;  // of the text; in a free entry, the next free number
    uint32_t count;   // 0 in a free entry
    char bytes[kInlineText];  // the text, or the address of its heap copy
  };
  // A slot holds the low 32 bits of its text's hash, which place the slot
  // and spare most comparisons of texts.
  struct Slot {
    bool Empty() const { return number == 0; }
    uint32_t hash;
    uint32_t number;
  };
  struct SlotHash {
    uint64_t operator()(const Slot& slot) const { return slot.hash; }
  };

  uint32_t HashOf(std::string_view text) const {
    return static_cast<uint32_t>(SipHash(key_, text.data(), text.size()));
  }
  // The text of an entry in use.
  static std::string_view TextOf(const Entry& entry);
  Entry& At(uint32_t number) { return entries_[number - 1]; }
  const Entry& At(uint32_t number) const { return entries_[number - 1]; }
  Slot* Locate(uint32_t hash, std::string_view text) const;

  // Counts text once more and returns its number; a new text needs room in
  // the table and in entries_, reserved by the caller. Throws only before
  // it changes anything.
  uint32_t Add(std::string_view text);

  // Counts number once less, forgetting its text at 0. Never throws.
  void Drop(uint32_t number);

  HashKey key_;
  FlatTable<Slot, SlotHash> table_;
  std::vector<Entry> entries_;  // number n is entries_[n - 1]
  uint32_t free_ = 0;           // the first free number, 0 when none
  size_t freeCount_ = 0;
};

inline TagDictionary::~TagDictionary() {
  for (uint32_t n = 1; n <= entries_.size(); ++n) {
    const Entry& entry = At(n);
    if (entry.count > 0 && entry.length > kInlineText) {
      delete[] TextOf(entry).data();
    }
  }
}

inline TagNumbers TagDictionary::Intern(
    const std::vector<std::string>& own,
    const std::vector<std::string>& refused) {
  TagNumbers numbers(own.size(), refused.size());
  const size_t places = own.size() + refused.size();
  if (places > UINT32_MAX - 1 - entries_.size()) {
    throw std::length_error("too many tags");
  }
  table_.Reserve(table_.size() + places);
  if (places > freeCount_) {
    // Grown by doubling: a join must not copy the whole vector.
    const size_t needed = entries_.size() + places - freeCount_;
    if (needed > entries_.capacity()) {
      entries_.reserve(std::max(needed, 2 * entries_.capacity()));
    }
  }
  uint32_t* out = numbers.Numbers();
  size_t done = 0;
  try {
    for (const auto* texts : {&own, &refused}) {
      for (const std::string& text : *texts) {
        out[done] = Add(text);
        ++done;
      }
    }
  } catch (...) {
    for (size_t i = 0; i < done; ++i) Drop(out[i]);
    throw;
  }
  numbers.Sort();
  return numbers;
}

inline void TagDictionary::Release(const TagNumbers& tags) {
  for (const uint32_t number : tags.All()) Drop(number);
}

inline uint32_t TagDictionary::Find(std::string_view text) const {
  const Slot* slot = Locate(HashOf(text), text);
  return slot == nullptr ? 0 : slot->number;
}

inline std::string_view TagDictionary::Text(uint32_t number) const {
  assert(At(number).count > 0);
  return TextOf(At(number));
}

inline std::string_view TagDictionary::TextOf(const Entry& entry) {
  if (entry.length <= kInlineText) {
    return std::string_view(entry.bytes, entry.length);
  }
  const char* heap;
  std::memcpy(&heap, entry.bytes, sizeof heap);
  return std::string_view(heap, entry.length);
}

inline TagDictionary::Slot* TagDictionary::Locate(uint32_t hash,
                                                  std::string_view text) const {
  return table_.Find(hash, [&](const Slot& slot) {
    return slot.hash == hash && Text(slot.number) == text;
  });
}

inline uint32_t TagDictionary::Add(std::string_view text) {
  const uint32_t hash = HashOf(text);
  if (Slot* slot = Locate(hash, text)) {
    ++At(slot->number).count;
    return slot->number;
  }
  if (text.size() > UINT32_MAX) throw std::length_error("tag too long");
  Entry entry{static_cast<uint32_t>(text.size()), 1, {}};
  if (text.size() <= kInlineText) {
    std::memcpy(entry.bytes, text.data(), text.size());
  } else {
    char* heap = new char[text.size()];
    std::memcpy(heap, text.data(), text.size());
    std::memcpy(entry.bytes, &heap, sizeof heap);
  }
  uint32_t number;
  if (free_ != 0) {
    number = free_;
    free_ = At(number).length;
    --freeCount_;
    At(number) = entry;
  } else {
    assert(entries_.size() < entries_.capacity());
    entries_.push_back(entry);
    number = static_cast<uint32_t>(entries_.size());
  }
  table_.Add(Slot{hash, number}, hash);
  return number;
}

inline void TagDictionary::Drop(uint32_t number) {
  Entry& entry = At(number);
  assert(entry.count > 0);
  if (--entry.count > 0) return;
  const std::string_view text = TextOf(entry);
  table_.Remove(table_.Find(HashOf(text), [number](const Slot& slot) {
    return slot.number == number;
  }));
  if (entry.length > kInlineText) delete[] text.data();
  if (table_.size() == 0) {
    entries_ = std::vector<Entry>();
    free_ = 0;
    freeCount_ = 0;
    return;
  }
  entry.length = free_;
  free_ = number;
  ++freeCount_;
}

}  // namespace pairlot

#endif  // PAIRLOT_TAG_DICTIONARY_H_
