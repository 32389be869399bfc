// The index of a pool from participant id to the one place that holds its
// record, a list node: 16 bytes per slot, so that a lookup mostly reads one
// cache line and a join allocates nothing but a larger array now and then.
// Ids are hashed with the pool's key (keyed_hash.h).
//
// Thread rule: no locks; use an index from one thread at a time.

#ifndef PAIRLOT_ID_INDEX_H_
#define PAIRLOT_ID_INDEX_H_

#include <cstddef>
#include <cstdint>

#include "flat_table.h"
#include "keyed_hash.h"

namespace pairlot {

template <typename T>
class IdIndex {
 public:
  explicit IdIndex(const HashKey& key) : table_(IdHash{key}) {}

  // The entry of id, or null when id is not in the index.
  T* Find(uint64_t id) const;

  // Makes room for n entries in all, so that Add cannot fail until then.
  // Throws std::bad_alloc, and then nothing has changed.
  void Reserve(size_t n) { table_.Reserve(n); }

  // Adds id, which must not be in the index, with its entry (not null),
  // within reserved room.
  void Add(uint64_t id, T* entry) { table_.Add(Slot{id, entry}); }

  // Points id, which must be in the index, to another entry (not null).
  void Replace(uint64_t id, T* entry);

  // Removes id, which must be in the index; never throws.
  void Remove(uint64_t id);

  size_t size() const { return table_.size(); }
  size_t capacity() const { return table_.capacity(); }

 private:
  struct Slot {
    bool Empty() const { return entry == nullptr; }
    uint64_t id;
    T* entry;
  };
  struct IdHash {
    uint64_t operator()(const Slot& slot) const { return Of(slot.id); }
    uint64_t Of(uint64_t id) const { return SipHash(key, &id, sizeof id); }
    HashKey key;
  };

  Slot* Locate(uint64_t id) const;

  FlatTable<Slot, IdHash> table_;
};

template <typename T>
typename IdIndex<T>::Slot* IdIndex<T>::Locate(uint64_t id) const {
  return table_.Find(table_.hash().Of(id),
                     [id](const Slot& slot) { return slot.id == id; });
}

template <typename T>
T* IdIndex<T>::Find(uint64_t id) const {
  const Slot* slot = Locate(id);
  return slot == nullptr ? nullptr : slot->entry;
}

template <typename T>
void IdIndex<T>::Replace(uint64_t id, T* entry) {
  Slot* slot = Locate(id);
  assert(slot != nullptr && entry != nullptr);
  slot->entry = entry;
}

template <typename T>
void IdIndex<T>::Remove(uint64_t id) {
  Slot* slot = Locate(id);
  assert(slot != nullptr);
  table_.Remove(slot);
}

}  // namespace pairlot

#endif  // PAIRLOT_ID_INDEX_H_
