// What this machine allows when every processor works at once, to read the
// sweep's scaling against: each thread does a fixed amount of work, so the
// wall time with T threads against one thread shows what T threads lose.
//
// - Compute/T: four dependent integer chains with multiplications, in
//   registers (no memory): a few instructions per cycle at most.
// - ComputeWide/T: twelve independent one-cycle integer chains in registers:
//   as many instructions per cycle as the core can retire, so whatever else
//   runs on the same physical core (a sibling hardware thread) slows it.
// - PrivateRead/T: each thread sums its own 16 MiB array 100 times (past
//   its L2 share of the cache: main-memory or L3 bandwidth).
// - SharedRead/T: every thread sums the same 800 KB array (the closes of
//   100,000 bars) 4000 times: read-only data shared through the caches.
//
// `cpu_per_wall` (process processor time over wall time) is how many
// processors the threads actually had.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "processors.h"

namespace {

using bench_support::processors;

template <class Work>
void on_threads(benchmark::State& state, Work work) {
  const std::size_t threads = state.range(0) == 0 ? processors() : state.range(0);
  std::vector<std::uint64_t> sink(threads * 8);
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back([&, t] { sink[t * 8] = work(t); });
    sink[0] = work(0);
    for (std::thread& t : pool) t.join();
    benchmark::DoNotOptimize(sink.data());
  }
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_Compute(benchmark::State& state) {
  on_threads(state, [](std::size_t t) {
    std::uint64_t a = t + 1, b = t + 2, c = t + 3, d = t + 4;
    for (std::uint64_t k = 0; k < 400'000'000; ++k) {
      a = a * 0x9E3779B97F4A7C15ull + k;
      b = (b ^ (b >> 7)) + k;
      c = c * 0xBF58476D1CE4E5B9ull + b;
      d = (d << 3) ^ (d + a);
    }
    return a ^ b ^ c ^ d;
  });
}

void BM_ComputeWide(benchmark::State& state) {
  on_threads(state, [](std::size_t t) {
    std::uint64_t v[12];
    for (std::size_t j = 0; j < 12; ++j) v[j] = t + j;
    for (std::uint64_t k = 0; k < 200'000'000; ++k) {
      for (std::size_t j = 0; j < 12; ++j) v[j] = (v[j] + k) ^ j;
      benchmark::DoNotOptimize(v);
    }
    std::uint64_t r = 0;
    for (std::uint64_t x : v) r ^= x;
    return r;
  });
}

// The sum of `words` words (a multiple of 4) read `rounds` times over, in
// four independent sums: the loop waits on the reads, not on the additions.
std::uint64_t sum_repeatedly(const std::uint64_t* p, std::size_t words, int rounds) {
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < words; k += 4) {
      s0 += p[k];
      s1 += p[k + 1];
      s2 += p[k + 2];
      s3 += p[k + 3];
    }
  return s0 + s1 + s2 + s3;
}

void BM_PrivateRead(benchmark::State& state) {
  const std::size_t threads = state.range(0) == 0 ? processors() : state.range(0);
  constexpr std::size_t kWords = 2 << 20;  // 16 MiB
  std::vector<std::vector<std::uint64_t>> arrays(threads);
  for (std::size_t t = 0; t < threads; ++t) arrays[t].assign(kWords, t);
  on_threads(state, [&](std::size_t t) { return sum_repeatedly(arrays[t].data(), kWords, 100); });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(threads * kWords * 800));
}

void BM_SharedRead(benchmark::State& state) {
  constexpr std::size_t kWords = 100'000;
  const std::vector<std::uint64_t> shared(kWords, 3);
  on_threads(state, [&](std::size_t) { return sum_repeatedly(shared.data(), kWords, 4000); });
}

}  // namespace

BENCHMARK(BM_Compute)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ComputeWide)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_PrivateRead)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_SharedRead)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
