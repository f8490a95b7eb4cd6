// Deterministic synthetic bars of the fixture's shape for the scaling and
// sweep benchmarks: a random walk of opens with high/low/close offsets and
// 20-character timestamps, the same bars for the same count on every run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace bench_bars {

inline std::vector<lorvic::Bar> random_walk(std::size_t count) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {  // xorshift64, uniform in [0, 1)
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::vector<lorvic::Bar> bars;
  bars.reserve(count);
  double open = 100.0;
  for (std::size_t i = 0; i < count; ++i) {
    lorvic::Bar bar;
    // A 20-character stamp like the fixture's, so copies cost the same.
    std::string stamp = std::to_string(i);
    bar.timestamp = "bar-" + std::string(16 - stamp.size(), '0') + stamp;
    bar.open = open;
    bar.close = open * (1.0 + (next() - 0.5) * 0.01);
    bar.high = std::max(bar.open, bar.close) * (1.0 + next() * 0.003);
    bar.low = std::min(bar.open, bar.close) * (1.0 - next() * 0.003);
    bar.volume = 100.0 + next() * 900.0;
    bars.push_back(bar);
    open = bar.close;
  }
  return bars;
}

}  // namespace bench_bars
