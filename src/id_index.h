// The index of a pool from participant id to the one place that holds its
// record, a list node: 16 bytes per slot, so that a lookup mostly reads one
// cache line and a join allocates nothing but a larger array now and then.
// Ids are hashed with the pool's key (keyed_hash.h).
//
// Thread rule: no locks; use an index from one thread at a time.

#ifndef PAIRLOT_ID_INDEX_H_
#define PAIRLOT_ID_INDEX_H_

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "flat_table.h"
#include "keyed_hash.h"

namespace pairlot {

template <typename T>
class IdIndex {
 public:
  // An id with its hash, so that a call that looks an id up and then adds,
  // points or removes it hashes it once.
  struct Key {
    uint64_t id;
    uint64_t hash;
  };

  explicit IdIndex(const HashKey& key) : table_(IdHash{key}) {}

  Key KeyOf(uint64_t id) const { return Key{id, table_.hash().Of(id)}; }

  // The entry of key's id, or null when the id is not in the index.
  T* Find(const Key& key) const;

  // Makes room for n entries in all, so that Add cannot fail until then.
  // Throws std::bad_alloc, and then nothing has changed.
  void Reserve(size_t n) { table_.Reserve(n); }

  // Adds key's id, which must not be in the index, with its entry (not
  // null), within reserved room.
  void Add(const Key& key, T* entry) { table_.Add(Slot{key.id, entry}, key.hash); }

  // Points key's id, which must be in the index, to another entry (not
  // null).
  void Replace(const Key& key, T* entry);

  // Removes key's id, which must be in the index; never throws.
  void Remove(const Key& key);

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

  Slot* Locate(const Key& key) const;

  FlatTable<Slot, IdHash> table_;
};

template <typename T>
typename IdIndex<T>::Slot* IdIndex<T>::Locate(const Key& key) const {
  assert(key.hash == table_.hash().Of(key.id));
  return table_.Find(key.hash,
                     [&key](const Slot& slot) { return slot.id == key.id; });
}

template <typename T>
T* IdIndex<T>::Find(const Key& key) const {
  const Slot* slot = Locate(key);
  return slot == nullptr ? nullptr : slot->entry;
}

template <typename T>
void IdIndex<T>::Replace(const Key& key, T* entry) {
  Slot* slot = Locate(key);
  assert(slot != nullptr && entry != nullptr);
  slot->entry = entry;
}

template <typename T>
void IdIndex<T>::Remove(const Key& key) {
  Slot* slot = Locate(key);
  assert(slot != nullptr);
  table_.Remove(slot);
}

}  // namespace pairlot

#endif  // PAIRLOT_ID_INDEX_H_
