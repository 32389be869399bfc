// An open-addressing hash table of small slots, the base of the pool's id
// index and tag dictionary: one array of slots, linear probing, and removal
// by shifting later entries back, so that there are no tombstones and a
// lookup mostly reads one cache line.
//
// Slot is trivially copyable; Slot{} is the empty slot and slot.Empty()
// tells it. Hash is a function object giving the 64-bit hash of a full
// slot; an entry sits at or after hash & (capacity - 1).
//
// Invariants:
// (1) capacity() is 0 (no array) or a power of two of at least kMinCapacity.
// (2) size() <= capacity() * kMaxLoadPercent / 100; every entry is reached
//     from its home
//     slot without crossing an empty one.
// (3) The array shrinks by half when at most an eighth of it is used, and
//     goes away with its last entry.
//
// Thread rule: no locks; use a table from one thread at a time.

#ifndef PAIRLOT_FLAT_TABLE_H_
#define PAIRLOT_FLAT_TABLE_H_

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "large_block.h"

namespace pairlot {

template <typename Slot, typename Hash>
class FlatTable {
 public:
  static constexpr size_t kMinCapacity = 8;
  // At most kMaxLoadPercent of the slots are used: linear probing stays
  // short, and a table just grown is still more than a third full.
  static constexpr size_t kMaxLoadPercent = 75;

  explicit FlatTable(const Hash& hash) : hash_(hash) {}
  ~FlatTable();

  FlatTable(const FlatTable&) = delete;
  FlatTable& operator=(const FlatTable&) = delete;

  // The slot of the entry with this hash that match(slot) accepts, or null.
  template <typename Match>
  Slot* Find(uint64_t hash, const Match& match) const;

  // Makes room for n entries in all, so that adding up to that many cannot
  // fail. Throws std::bad_alloc, and then nothing has changed.
  void Reserve(size_t n);

  // Adds slot, whose entry must not be in the table and whose hash is
  // hash, within reserved room.
  void Add(const Slot& slot, uint64_t hash);

  // Removes the entry at slot, which Find returned. May give memory back;
  // never throws.
  void Remove(Slot* slot);

  size_t size() const { return size_; }
  size_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }
  const Hash& hash() const { return hash_; }

 private:
  static_assert(std::is_trivially_copyable<Slot>::value, "slots are copied");

  // Moves every entry to a new array of capacity slots (0: none). Throws
  // std::bad_alloc, and then nothing has changed.
  void Resize(size_t capacity);

  Slot* slots_ = nullptr;
  size_t mask_ = 0;  // capacity - 1
  size_t size_ = 0;
  Hash hash_;
};

template <typename Slot, typename Hash>
FlatTable<Slot, Hash>::~FlatTable() {
  if (slots_ != nullptr) FreeLarge(slots_, capacity() * sizeof(Slot));
}

template <typename Slot, typename Hash>
template <typename Match>
Slot* FlatTable<Slot, Hash>::Find(uint64_t hash, const Match& match) const {
  if (slots_ == nullptr) return nullptr;
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    Slot* slot = &slots_[i];
    if (slot->Empty()) return nullptr;
    if (match(*slot)) return slot;
  }
}

template <typename Slot, typename Hash>
void FlatTable<Slot, Hash>::Reserve(size_t n) {
  size_t capacity = std::max(this->capacity(), kMinCapacity);
  while (n * 100 > capacity * kMaxLoadPercent) capacity *= 2;
  if (capacity != this->capacity()) Resize(capacity);
}

template <typename Slot, typename Hash>
void FlatTable<Slot, Hash>::Add(const Slot& slot, uint64_t hash) {
  assert(!slot.Empty() && hash == hash_(slot));
  assert((size_ + 1) * 100 <= capacity() * kMaxLoadPercent);
  size_t i = hash & mask_;
  while (!slots_[i].Empty()) i = (i + 1) & mask_;
  slots_[i] = slot;
  ++size_;
}

template <typename Slot, typename Hash>
void FlatTable<Slot, Hash>::Remove(Slot* slot) {
  assert(slot >= slots_ && slot <= &slots_[mask_] && !slot->Empty());
  // Each later entry of the run moves into the hole unless its home lies
  // after the hole, on the way from the hole to the entry.
  size_t hole = slot - slots_;
  for (size_t i = (hole + 1) & mask_; !slots_[i].Empty(); i = (i + 1) & mask_) {
    const size_t home = hash_(slots_[i]) & mask_;
    if (((i - home) & mask_) >= ((i - hole) & mask_)) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = Slot{};
  --size_;
  if (size_ == 0) {
    Resize(0);
  } else if (size_ * 8 <= capacity() && capacity() > kMinCapacity) {
    try {
      Resize(capacity() / 2);
    } catch (const std::bad_alloc&) {
      // The table stays as large as it was, which is still correct.
    }
  }
}

template <typename Slot, typename Hash>
void FlatTable<Slot, Hash>::Resize(size_t capacity) {
  assert(capacity == 0 || size_ * 100 <= capacity * kMaxLoadPercent);
  Slot* slots = nullptr;
  if (capacity != 0) {
    slots = static_cast<Slot*>(AllocateLarge(capacity * sizeof(Slot)));
    std::fill_n(slots, capacity, Slot{});
  }
  Slot* const old = slots_;
  const size_t oldCapacity = this->capacity();
  slots_ = slots;
  mask_ = capacity - 1;
  size_ = 0;
  for (size_t i = 0; i < oldCapacity; ++i) {
    if (!old[i].Empty()) Add(old[i], hash_(old[i]));
  }
  if (old != nullptr) FreeLarge(old, oldCapacity * sizeof(Slot));
}

}  // namespace pairlot

#endif  // PAIRLOT_FLAT_TABLE_H_
