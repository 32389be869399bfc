// The matching core alone, without the Node.js boundary: the same steady and
// crowded workloads as the JS benchmark, on a WaitingRoom. The second
// argument of each is 1 for ids scrambled over u64, 0 for consecutive ones.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "waiting_room.h"

namespace pairlot {
namespace {

constexpr uint64_t kSpacing = 1000;  // mean score gap in a full pool

std::vector<std::string> OwnTags(uint64_t id) {
  static const char* const kRegions[] = {"eu", "na", "sa", "as", "oc"};
  return {kRegions[id % 5], id % 2 == 0 ? "solo" : "duo"};
}

// The id of participant k: k itself, or k through a fixed permutation of
// u64 (the SplitMix64 finalizer).
uint64_t IdOf(uint64_t k, bool scrambled) {
  if (!scrambled) return k;
  uint64_t z = k * 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

void Fill(WaitingRoom& room, uint64_t n, bool scrambled,
          std::mt19937_64& random, const std::vector<std::string>& refused) {
  for (uint64_t k = 1; k <= n; ++k) {
    room.Match(IdOf(k, scrambled), random() % (n * kSpacing), -1, 0,
               OwnTags(k), refused);
  }
}

// Newcomers whose window is steered to keep the pool near n; one call in
// ten a cancel of a recent newcomer.
void BM_SteadyMatch(benchmark::State& state) {
  const uint64_t n = state.range(0);
  const bool scrambled = state.range(1) != 0;
  PlayerComparator compare;
  WaitingRoom room(compare);
  std::mt19937_64 random(20261220);
  Fill(room, n, scrambled, random, {});
  double width = 0.3;
  uint64_t k = n + 1;
  for (auto _ : state) {
    if (random() % 10 == 0) {
      benchmark::DoNotOptimize(
          room.Cancel(IdOf(k - 1 - random() % 64, scrambled)));
    } else {
      const int64_t range = static_cast<int64_t>(width * kSpacing);
      benchmark::DoNotOptimize(room.Match(IdOf(k, scrambled),
                                          random() % (n * kSpacing), range,
                                          -range, OwnTags(k), {}));
      ++k;
    }
    width = room.players.size() > n ? width * 1.01 : width / 1.01;
  }
  state.SetItemsProcessed(state.iterations());
}

// Everyone refuses everyone: each newcomer examines 100 candidates on each
// side and waits, and is cancelled again so the pool stays at n. Timed as
// one Match plus one Cancel.
void BM_CrowdedMatch(benchmark::State& state) {
  const uint64_t n = state.range(0);
  const bool scrambled = state.range(1) != 0;
  const std::vector<std::string> crowd = {"crowd"};
  PlayerComparator compare;
  WaitingRoom room(compare);
  std::mt19937_64 random(20261220);
  Fill(room, n, scrambled, random, crowd);
  const int64_t wide = static_cast<int64_t>(n * kSpacing);
  const uint64_t newcomer = IdOf(n + 1, scrambled);
  for (auto _ : state) {
    benchmark::DoNotOptimize(room.Match(newcomer, random() % (n * kSpacing),
                                        wide, -wide, {"crowd", "eu"}, crowd));
    room.Cancel(newcomer);
  }
  state.SetItemsProcessed(state.iterations());
}

// One load that depends on the one before, through a working set of the
// given bytes in 64-byte lines linked in random order: what one step of a
// list walk costs when the list's nodes are that far apart in memory.
void BM_DependentLoad(benchmark::State& state) {
  struct alignas(64) Line {
    const Line* next;
  };
  const size_t lines = state.range(0) / sizeof(Line);
  std::vector<Line> memory(lines);
  std::vector<size_t> order(lines);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(20261220));
  for (size_t i = 0; i < lines; ++i) {
    memory[order[i]].next = &memory[order[(i + 1) % lines]];
  }
  const Line* at = &memory[order[0]];
  for (auto _ : state) {
    at = at->next;
    benchmark::DoNotOptimize(at);
  }
}

BENCHMARK(BM_SteadyMatch)->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}});
BENCHMARK(BM_CrowdedMatch)->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}});
BENCHMARK(BM_DependentLoad)->RangeMultiplier(4)->Range(256 << 10, 256 << 20);

}  // namespace
}  // namespace pairlot

BENCHMARK_MAIN();
