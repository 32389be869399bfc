// A keyed hash for the pool's tables: SipHash with a 128-bit key drawn at
// random for each pool. Ids and tags are chosen by clients; with a fixed
// hash, a client who knows it could send ids that all land in one run of
// slots and make every lookup walk it. Without the key, which never leaves
// the process, such ids cannot be computed in advance.
//
// SipHash-1-3 (one compression round per word, three to finish) serves the
// tables, as in other hash tables that face untrusted keys; the rounds are
// template arguments so that a test can check SipHash-2-4 against its
// published vector. Words are read in host byte order.

#ifndef PAIRLOT_KEYED_HASH_H_
#define PAIRLOT_KEYED_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

namespace pairlot {

struct HashKey {
  // A key from the system's entropy source. Throws what std::random_device
  // throws when there is none.
  static HashKey Random();

  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// SipHash-c-d of size bytes at data under key.
template <int kCompression = 1, int kFinal = 3>
uint64_t SipHash(const HashKey& key, const void* data, size_t size);

inline HashKey HashKey::Random() {
  std::random_device device;
  auto draw = [&device] {
    return uint64_t{device()} << 32 ^ uint64_t{device()};
  };
  HashKey key;
  key.k0 = draw();
  key.k1 = draw();
  return key;
}

namespace sip_internal {

inline uint64_t Rotate(uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

inline void Round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = Rotate(v1, 13); v1 ^= v0; v0 = Rotate(v0, 32);
  v2 += v3; v3 = Rotate(v3, 16); v3 ^= v2;
  v0 += v3; v3 = Rotate(v3, 21); v3 ^= v0;
  v2 += v1; v1 = Rotate(v1, 17); v1 ^= v2; v2 = Rotate(v2, 32);
}

}  // namespace sip_internal

template <int kCompression, int kFinal>
uint64_t SipHash(const HashKey& key, const void* data, size_t size) {
  using sip_internal::Round;
  uint64_t v0 = key.k0 ^ 0x736f6d6570736575u;
  uint64_t v1 = key.k1 ^ 0x646f72616e646f6du;
  uint64_t v2 = key.k0 ^ 0x6c7967656e657261u;
  uint64_t v3 = key.k1 ^ 0x7465646279746573u;
  auto compress = [&](uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < kCompression; ++i) Round(v0, v1, v2, v3);
    v0 ^= m;
  };
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t whole = size - size % 8;
  for (size_t at = 0; at < whole; at += 8) {
    uint64_t m;
    std::memcpy(&m, bytes + at, 8);
    compress(m);
  }
  uint64_t last = uint64_t{size & 0xff} << 56;
  for (size_t i = 0; i < size % 8; ++i) {
    last |= uint64_t{bytes[whole + i]} << (8 * i);
  }
  compress(last);
  v2 ^= 0xff;
  for (int i = 0; i < kFinal; ++i) Round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace pairlot

#endif  // PAIRLOT_KEYED_HASH_H_
