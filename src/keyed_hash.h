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
#include <system_error>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#else
#include <random>
#endif

namespace pairlot {

struct HashKey {
  // A key from the system's entropy source. Throws std::system_error (or,
  // off Linux, what std::random_device throws) when there is none.
  static HashKey Random();

  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// SipHash-c-d of size bytes at data under key.
template <int kCompression = 1, int kFinal = 3>
uint64_t SipHash(const HashKey& key, const void* data, size_t size);

#if defined(__linux__)
namespace entropy_internal {

// Fills size bytes at out by calls of draw(at, left), each returning what
// read(2) returns; throws std::system_error when one fails.
template <typename Draw>
void Fill(char* out, size_t size, Draw draw) {
  while (size > 0) {
    const long got = draw(out, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      throw std::system_error(got < 0 ? errno : EIO, std::generic_category(),
                              "entropy");
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
}

}  // namespace entropy_internal

// The system call itself, or /dev/urandom on kernels without it, rather
// than std::random_device: its library code binds to glibc 2.25 and later,
// and the portable builds must load on glibc 2.17.
inline HashKey HashKey::Random() {
  uint64_t words[2];
  char* out = reinterpret_cast<char*>(words);
  if (syscall(SYS_getrandom, out, 0, 0) == 0) {
    entropy_internal::Fill(out, sizeof words, [](char* at, size_t n) {
      return syscall(SYS_getrandom, at, n, 0);
    });
  } else {
    const int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (device < 0) {
      throw std::system_error(errno, std::generic_category(), "/dev/urandom");
    }
    try {
      entropy_internal::Fill(out, sizeof words, [device](char* at, size_t n) {
        return static_cast<long>(read(device, at, n));
      });
    } catch (...) {
      close(device);
      throw;
    }
    close(device);
  }
  return HashKey{words[0], words[1]};
}
#else
inline HashKey HashKey::Random() {
  std::random_device device;
  auto draw = [&device] {
    return uint64_t{device()} << 32 ^ uint64_t{device()};
  };
  return HashKey{draw(), draw()};
}
#endif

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
