// An ordered skip list of waiting participants, and the partner search that
// walks outward from a participant's place in it.
//
// Invariants:
// (1) At every level below height_, the nodes reached from the head are in
//     strictly ascending comparator order.
// (2) A node of height h is linked at levels 0 to h - 1 and at no other.
// (3) No two nodes hold equal keys. Callers keep this by deleting a key's
//     node before changing the fields the comparator reads.
// (4) height_ starts at 1, only grows, and never exceeds kHeightLimit.
// (5) Above level 0, each link carries a copy of the score of the node it
//     points to. Key has a uint64_t score that Comparator orders by first,
//     so a descent reads a node only when it steps onto it or ties its score.
//
// The partner search reads Key's id, score, tags() and blockedTags(), and
// Key::kKeepsWindow: when true, each key also keeps a window (int64_t range
// and lowerLimit) that the searcher must fit as seen from the candidate.
// That choice is made at compile time, so keys without one pay nothing.
//
// Thread rule: a list has no locks. Use it from one thread at a time.
//
// The list owns every node, the head included; each node owns its copy of
// the key. Node memory comes from the list's own NodeArena, which gives its
// chunks back whenever the last node leaves, and the head has a block of its
// own. The comparator is held by reference and must outlive the list.

#ifndef PAIRLOT_SKIPLIST_H_
#define PAIRLOT_SKIPLIST_H_

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <new>

#include "large_block.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) \
  ((void)(address), (void)(size))
#endif

namespace pairlot {

// Park-Miller "minimal standard" generator (16807 mod 2^31 - 1). Each list
// owns one with a fixed seed, so a fresh list always draws the same heights.
class LevelRandom {
 public:
  explicit LevelRandom(uint32_t seed) : state_(seed) {}

  // Advances the state and returns it, a value in [1, 2^31 - 2].
  uint32_t Next();

 private:
  static constexpr uint32_t kModulus = 2147483647u;  // 2^31 - 1
  static constexpr uint64_t kMultiplier = 16807;

  uint32_t state_;
};

// Asks for the cache line at address to be loaded, where the compiler
// offers a way; address may be null or invalid.
inline void Prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Memory for the nodes of one list, in blocks of kClasses fixed sizes (one
// per node height). Blocks are carved in turn from chunks that double from
// kFirstChunk bytes up to kChunkBytes, so that a small list stays small; a
// freed block waits on its class's free list and is handed out again before
// anything new is carved. When the last block in use is freed, every chunk
// but the first goes back, so a pool that drains after a burst keeps none
// of it; full-size chunks are mapped on their own (large_block.h).
//
// Under AddressSanitizer, free and uncarved memory is poisoned.
template <int kClasses>
class NodeArena {
 public:
  NodeArena() = default;
  ~NodeArena();

  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // A block of bytes bytes, aligned for a pointer, for class sizeClass; each
  // class must always be asked for the same size. Throws std::bad_alloc and
  // then changes nothing.
  void* Allocate(int sizeClass, size_t bytes);

  // Gives back a block of class sizeClass that Allocate handed out.
  void Free(void* block, int sizeClass, size_t bytes);

 private:
  static constexpr size_t kFirstChunk = 512;
  static constexpr size_t kChunkBytes = kMappedBytes;

  // A chunk begins with this header; the blocks follow it.
  struct Chunk {
    Chunk* previous;
    size_t bytes;
  };
  struct FreeBlock {
    FreeBlock* next;
  };

  // Gives back every chunk but the first and starts carving it anew.
  void Reset();
  static void FreeChunk(Chunk* chunk);

  FreeBlock* free_[kClasses] = {};
  Chunk* chunks_ = nullptr;  // the newest, which blocks are carved from
  char* carved_ = nullptr;   // the end of the newest chunk's carved part
  char* end_ = nullptr;      // the end of the newest chunk
  size_t live_ = 0;          // blocks handed out and not freed
};

template <typename Key, class Comparator>
class SkipList {
 public:
  static constexpr int kHeightLimit = 12;
  static constexpr uint32_t kHeightFanout = 4;
  static constexpr int kSearchRounds = 100;
  static constexpr uint32_t kSeed = 0x5EADBEEF;

  struct Node;
  // One size class per node height.
  using Arena = NodeArena<kHeightLimit>;
  struct NodeDeleter {
    void operator()(Node* node) const;
    Arena* arena = nullptr;
  };
  // A node taken out of the list; it must be relinked or dropped while the
  // list lives.
  using NodePtr = std::unique_ptr<Node, NodeDeleter>;

  // The head node holds a copy of headKey, which is never compared. seed
  // starts the height generator.
  SkipList(const Comparator& compare, const Key& headKey,
           uint32_t seed = kSeed);
  ~SkipList();

  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Adds a copy of key unless a node with an equal key already stands at
  // its place; then nothing changes and no height is drawn. If copying the
  // key throws, the list and its generator are left as they were.
  void Insert(const Key& key);

  // Removes and destroys the node holding a key equal to key, if any.
  // key may be the very key stored in that node.
  void Delete(const Key& key);

  // Unlinks the node holding a key equal to key and hands it to the caller,
  // or returns null when there is none. Allocates nothing.
  NodePtr Unlink(const Key& key);

  // Links a node taken out by Unlink back in at its key's place. Allocates
  // nothing, so it cannot fail. No node may hold an equal key meanwhile.
  void Relink(NodePtr node);

  // Returns the last node ordered before key, or null when there is none.
  Node* FindLessThan(const Key& key) const;

  // Returns the first acceptable partner for key, examining the waiting
  // keys below and above it in turn, at most kSearchRounds on each side; a
  // side stops at its first candidate outside key's score window. A
  // candidate whose own kept window refuses key is skipped. With none
  // found, inserts key, sets *placed (when given) to key's node and returns
  // null. key must not share its id with a node that stands elsewhere in
  // the list.
  Node* Match(const Key& key, int64_t range, int64_t lowerLimit,
              Node** placed = nullptr);

  // The first node in order, or null when the list is empty.
  const Node* First() const { return head_->Next(0); }

  // The number of levels in use.
  int Height() const { return height_; }

 private:
  // Returns the first node not ordered before key, or null, and fills
  // prev[level] with the last node before key (or the head) at every level
  // below height_.
  Node* FindFirstNotLess(const Key& key, Node** prev) const;

  // Given finger[level] at or before x at every level below height_ (the
  // state FindFirstNotLess leaves for x's key), returns the last node
  // before x, or null, and moves finger so that the same holds for it.
  // Only the levels where finger stood on x are searched again.
  Node* StepDown(const Node* x, Node** finger) const;

  // Links a new node holding a copy of key after prev[level] at each of its
  // levels, prev as FindFirstNotLess filled it for key; returns the node.
  Node* InsertAfter(const Key& key, Node** prev);

  // Links node after prev[level] at each of its levels.
  static void LinkAfter(Node* node, Node* const* prev);

  // Whether x's next node at level n, which must exist, orders before key.
  bool NextBefore(const Node* x, int n, const Key& key) const;

  // Draws a node height in [1, kHeightLimit], each further level with
  // probability 1 / kHeightFanout.
  int DrawHeight();

  // The score test of a candidate for key:
  // max(-range, min(lowerLimit, 0)) <= candidate - key <= range on the
  // exact difference. Walking away from key, once a candidate fails it,
  // every candidate further out on that side fails it too.
  static bool ScoreFits(const Key& key, const Key& candidate, int64_t range,
                        int64_t lowerLimit);

  // Whether candidate's kept window holds key's score as seen from
  // candidate, by the same test; true for keys that keep no window.
  static bool WindowAdmits(const Key& candidate, const Key& key);

  // Whether neither the searcher, with tags own and refused, nor candidate
  // carries a tag the other refuses. The searcher's tags are passed in so
  // that they are looked up once per search.
  template <typename Tags>
  static bool TagsAgree(const Tags& own, const Tags& refused,
                        const Key& candidate);

  // Whether two ascending sequences have an element in common.
  template <typename Sequence>
  static bool SharesElement(const Sequence& a, const Sequence& b);

  int height_;
  const Comparator& compare_;
  Arena arena_;
  Node* const head_;  // in a block of its own, outside arena_
  LevelRandom random_;
};

// A node and its links are one allocation. The level 0 link follows the
// node in memory, then a (link, score) pair for each level above.
template <typename Key, class Comparator>
struct SkipList<Key, Comparator>::Node {
  // A new node of height h in memory of Bytes(h) bytes, holding a copy of
  // k, all links null. Throws what copying k throws.
  static Node* New(const Key& k, int h, void* memory);

  // A new node of height h from arena, as New. Throws std::bad_alloc too,
  // and then leaves nothing allocated.
  static Node* New(const Key& k, int h, Arena& arena);

  // Destroys a node made by New from arena.
  static void Destroy(Node* node, Arena& arena);

  // The bytes of a node of height h, links included.
  static constexpr size_t Bytes(int h) {
    return sizeof(Node) + sizeof(Node*) + (h - 1) * sizeof(Upper);
  }

  // The next node at level n, or null at the end of that level.
  Node* Next(int n) const {
    assert(n >= 0);
    assert(n < height);
    return n == 0 ? *Level0() : Uppers()[n - 1].next;
  }

  // The score of Next(n), which must exist, for n >= 1.
  uint64_t NextScore(int n) const {
    assert(n >= 1 && n < height && Next(n) != nullptr);
    return Uppers()[n - 1].score;
  }

  // Makes next, which may be null, the next node at level n.
  void SetNext(int n, Node* next) {
    assert(n >= 0);
    assert(n < height);
    if (n == 0) {
      *Level0() = next;
    } else {
      Uppers()[n - 1] = Upper{next, next == nullptr ? 0 : next->key.score};
    }
  }

  // Makes the next node of other at level n this node's next one.
  void CopyNext(int n, const Node* other) {
    assert(n >= 0);
    assert(n < height && n < other->height);
    if (n == 0) {
      *Level0() = *other->Level0();
    } else {
      Uppers()[n - 1] = other->Uppers()[n - 1];
    }
  }

  Key const key;
  int const height;

 private:
  // A link above level 0 with its target's score.
  struct Upper {
    Node* next;
    uint64_t score;
  };

  Node(const Key& k, int h) : key(k), height(h) {}

  Node** Level0() { return reinterpret_cast<Node**>(this + 1); }
  Node* const* Level0() const {
    return reinterpret_cast<Node* const*>(this + 1);
  }
  Upper* Uppers() { return reinterpret_cast<Upper*>(Level0() + 1); }
  const Upper* Uppers() const {
    return reinterpret_cast<const Upper*>(Level0() + 1);
  }
};

inline uint32_t LevelRandom::Next() {
  // state_ * 16807 mod 2^31 - 1, using 2^31 == 1 (mod 2^31 - 1).
  uint64_t product = state_ * kMultiplier;
  state_ = static_cast<uint32_t>((product >> 31) + (product & kModulus));
  if (state_ > kModulus) state_ -= kModulus;
  return state_;
}

template <int kClasses>
NodeArena<kClasses>::~NodeArena() {
  while (chunks_ != nullptr) {
    Chunk* previous = chunks_->previous;
    FreeChunk(chunks_);
    chunks_ = previous;
  }
}

template <int kClasses>
void* NodeArena<kClasses>::Allocate(int sizeClass, size_t bytes) {
  assert(sizeClass >= 0 && sizeClass < kClasses);
  assert(bytes % alignof(FreeBlock) == 0);
  if (FreeBlock* block = free_[sizeClass]) {
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
    free_[sizeClass] = block->next;
    ++live_;
    return block;
  }
  if (static_cast<size_t>(end_ - carved_) < bytes) {
    const size_t size = chunks_ == nullptr ? kFirstChunk
                        : chunks_->bytes < kChunkBytes ? 2 * chunks_->bytes
                                                       : kChunkBytes;
    assert(bytes <= size - sizeof(Chunk));
    // The rest of the old chunk stays unused: under kClasses blocks' worth.
    Chunk* chunk = static_cast<Chunk*>(AllocateLarge(size));
    chunk->previous = chunks_;
    chunk->bytes = size;
    chunks_ = chunk;
    carved_ = reinterpret_cast<char*>(chunk + 1);
    end_ = reinterpret_cast<char*>(chunk) + size;
    ASAN_POISON_MEMORY_REGION(carved_, end_ - carved_);
  }
  void* block = carved_;
  carved_ += bytes;
  ++live_;
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  return block;
}

template <int kClasses>
void NodeArena<kClasses>::Free(void* block, int sizeClass, size_t bytes) {
  assert(sizeClass >= 0 && sizeClass < kClasses);
  assert(live_ > 0);
  FreeBlock* freed = static_cast<FreeBlock*>(block);
  freed->next = free_[sizeClass];
  free_[sizeClass] = freed;
  ASAN_POISON_MEMORY_REGION(block, bytes);
  if (--live_ == 0) Reset();
}

template <int kClasses>
void NodeArena<kClasses>::Reset() {
  while (chunks_->previous != nullptr) {
    Chunk* previous = chunks_->previous;
    FreeChunk(chunks_);
    chunks_ = previous;
  }
  std::fill_n(free_, kClasses, nullptr);
  carved_ = reinterpret_cast<char*>(chunks_ + 1);
  end_ = reinterpret_cast<char*>(chunks_) + chunks_->bytes;
  ASAN_POISON_MEMORY_REGION(carved_, end_ - carved_);
}

template <int kClasses>
void NodeArena<kClasses>::FreeChunk(Chunk* chunk) {
  // The address range may be handed out again by anyone, poisoned or not.
  const size_t bytes = chunk->bytes;
  ASAN_UNPOISON_MEMORY_REGION(chunk, bytes);
  FreeLarge(chunk, bytes);
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node* SkipList<Key, Comparator>::Node::New(
    const Key& k, int h, void* memory) {
  // The links follow the node, and blocks are aligned for a pointer.
  static_assert(alignof(Node) == alignof(Node*), "node alignment");
  static_assert(alignof(Upper) == alignof(Node*), "link alignment");
  Node* node = new (memory) Node(k, h);
  for (int n = 0; n < h; ++n) node->SetNext(n, nullptr);
  return node;
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node* SkipList<Key, Comparator>::Node::New(
    const Key& k, int h, Arena& arena) {
  void* memory = arena.Allocate(h - 1, Bytes(h));
  try {
    return New(k, h, memory);
  } catch (...) {
    arena.Free(memory, h - 1, Bytes(h));
    throw;
  }
}

template <typename Key, class Comparator>
void SkipList<Key, Comparator>::Node::Destroy(Node* node, Arena& arena) {
  const int h = node->height;
  node->~Node();
  arena.Free(node, h - 1, Bytes(h));
}

template <typename Key, class Comparator>
void SkipList<Key, Comparator>::NodeDeleter::operator()(Node* node) const {
  Node::Destroy(node, *arena);
}

template <typename Key, class Comparator>
SkipList<Key, Comparator>::SkipList(const Comparator& compare,
                                    const Key& headKey, uint32_t seed)
    : height_(1),
      compare_(compare),
      head_(Node::New(headKey, kHeightLimit,
                      ::operator new(Node::Bytes(kHeightLimit)))),
      random_(seed) {}

template <typename Key, class Comparator>
SkipList<Key, Comparator>::~SkipList() {
  Node* x = head_->Next(0);
  while (x != nullptr) {
    Node* next = x->Next(0);
    Node::Destroy(x, arena_);
    x = next;
  }
  head_->~Node();
  ::operator delete(head_);
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node*
SkipList<Key, Comparator>::FindFirstNotLess(const Key& key,
                                            Node** prev) const {
  Node* x = head_;
  for (int level = height_ - 1;; --level) {
    assert(x == head_ || compare_(x->key, key) < 0);
    while (x->Next(level) != nullptr && NextBefore(x, level, key)) {
      x = x->Next(level);
      // Should the descent go down from x, its next load is on the way.
      if (level > 0) Prefetch(x->Next(level - 1));
    }
    prev[level] = x;
    if (level == 0) return x->Next(0);
  }
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node*
SkipList<Key, Comparator>::FindLessThan(const Key& key) const {
  Node* prev[kHeightLimit];
  FindFirstNotLess(key, prev);
  return prev[0] == head_ ? nullptr : prev[0];
}

template <typename Key, class Comparator>
int SkipList<Key, Comparator>::DrawHeight() {
  int height = 1;
  while (height < kHeightLimit && random_.Next() % kHeightFanout == 0) {
    ++height;
  }
  return height;
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node*
SkipList<Key, Comparator>::StepDown(const Node* x, Node** finger) const {
  int level = 0;
  while (level < height_ && finger[level] == x) ++level;
  Node* y = level < height_ ? finger[level] : head_;
  for (level = level < height_ ? level : height_ - 1; level >= 0; --level) {
    while (y->Next(level) != nullptr && NextBefore(y, level, x->key)) {
      y = y->Next(level);
    }
    finger[level] = y;
  }
  return y == head_ ? nullptr : y;
}

template <typename Key, class Comparator>
void SkipList<Key, Comparator>::Insert(const Key& key) {
  Node* prev[kHeightLimit];
  Node* x = FindFirstNotLess(key, prev);
  if (x != nullptr && compare_(x->key, key) == 0) return;
  InsertAfter(key, prev);
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node*
SkipList<Key, Comparator>::InsertAfter(const Key& key, Node** prev) {
  const LevelRandom beforeDraw = random_;
  const int height = DrawHeight();
  Node* node;
  try {
    node = Node::New(key, height, arena_);
  } catch (...) {
    random_ = beforeDraw;
    throw;
  }
  for (int i = height_; i < height; ++i) prev[i] = head_;
  if (height > height_) height_ = height;
  LinkAfter(node, prev);
  return node;
}

template <typename Key, class Comparator>
void SkipList<Key, Comparator>::LinkAfter(Node* node, Node* const* prev) {
  for (int i = 0; i < node->height; ++i) {
    node->CopyNext(i, prev[i]);
    prev[i]->SetNext(i, node);
  }
}

template <typename Key, class Comparator>
bool SkipList<Key, Comparator>::NextBefore(const Node* x, int n,
                                           const Key& key) const {
  // Level 0 reads the node: the partner search visits it next anyway.
  if (n > 0 && x->NextScore(n) != key.score) {
    return x->NextScore(n) < key.score;
  }
  return compare_(x->Next(n)->key, key) < 0;
}

template <typename Key, class Comparator>
void SkipList<Key, Comparator>::Delete(const Key& key) {
  Unlink(key);
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::NodePtr SkipList<Key, Comparator>::Unlink(
    const Key& key) {
  Node* prev[kHeightLimit];
  Node* x = FindFirstNotLess(key, prev);
  if (x == nullptr || compare_(x->key, key) != 0) return nullptr;
  for (int i = 0; i < x->height; ++i) prev[i]->CopyNext(i, x);
  return NodePtr(x, NodeDeleter{&arena_});
}

template <typename Key, class Comparator>
void SkipList<Key, Comparator>::Relink(NodePtr node) {
  assert(node->height <= height_);
  Node* prev[kHeightLimit];
  [[maybe_unused]] Node* x = FindFirstNotLess(node->key, prev);
  assert(x == nullptr || compare_(x->key, node->key) != 0);
  LinkAfter(node.release(), prev);
}

template <typename Key, class Comparator>
typename SkipList<Key, Comparator>::Node* SkipList<Key, Comparator>::Match(
    const Key& key, int64_t range, int64_t lowerLimit, Node** placed) {
  // prev is kept for the insertion; finger follows left down the list.
  Node* prev[kHeightLimit];
  Node* right = FindFirstNotLess(key, prev);
  Node* finger[kHeightLimit];
  std::copy(prev, prev + height_, finger);
  Node* left = prev[0] == head_ ? nullptr : prev[0];
  const bool waiting = right != nullptr && compare_(right->key, key) == 0;
  if (waiting) right = right->Next(0);  // step over key's own node

  const auto own = key.tags();
  const auto refused = key.blockedTags();
  // A side whose candidate fails key's score test is closed (set to null):
  // nobody further out on it can pass, so the result is the same. A
  // candidate's own window only skips it: the next one's may differ.
  for (int round = 0; round < kSearchRounds; ++round) {
    if (left == nullptr && right == nullptr) break;
    if (left != nullptr) {
      if (!ScoreFits(key, left->key, range, lowerLimit)) {
        left = nullptr;
      } else if (WindowAdmits(left->key, key) &&
                 TagsAgree(own, refused, left->key)) {
        return left;
      }
    }
    if (right != nullptr) {
      Prefetch(right->Next(0));
      if (!ScoreFits(key, right->key, range, lowerLimit)) {
        right = nullptr;
      } else if (WindowAdmits(right->key, key) &&
                 TagsAgree(own, refused, right->key)) {
        return right;
      }
    }
    if (right != nullptr) right = right->Next(0);
    if (left != nullptr) left = StepDown(left, finger);
  }
  Node* const node = waiting ? prev[0]->Next(0) : InsertAfter(key, prev);
  if (placed != nullptr) *placed = node;
  return nullptr;
}

template <typename Key, class Comparator>
bool SkipList<Key, Comparator>::ScoreFits(const Key& key, const Key& candidate,
                                          int64_t range, int64_t lowerLimit) {
  assert(candidate.id != key.id);
  if (range < 0) return false;
  const uint64_t widest = static_cast<uint64_t>(range);
  if (candidate.score >= key.score) {
    return candidate.score - key.score <= widest;
  }
  // Unsigned arithmetic keeps differences of 2^63 and more exact.
  const uint64_t below = key.score - candidate.score;
  const uint64_t lowest = 0 - static_cast<uint64_t>(lowerLimit);
  return lowerLimit < 0 && below <= lowest && below <= widest;
}

template <typename Key, class Comparator>
bool SkipList<Key, Comparator>::WindowAdmits(const Key& candidate,
                                             const Key& key) {
  if constexpr (Key::kKeepsWindow) {
    return ScoreFits(candidate, key, candidate.range, candidate.lowerLimit);
  } else {
    return true;
  }
}

template <typename Key, class Comparator>
template <typename Tags>
bool SkipList<Key, Comparator>::TagsAgree(const Tags& own, const Tags& refused,
                                          const Key& candidate) {
  return !SharesElement(own, candidate.blockedTags()) &&
         !SharesElement(candidate.tags(), refused);
}

template <typename Key, class Comparator>
template <typename Sequence>
bool SkipList<Key, Comparator>::SharesElement(const Sequence& a,
                                              const Sequence& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace pairlot

#endif  // PAIRLOT_SKIPLIST_H_
