// The fixed bar series the engine fuzz targets evaluate over: a
// deterministic random walk of 160 bars in which bars 40..44 repeat one
// price with zero volume, so zero ranges and zero volumes are reached.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace fuzz_bars {

inline constexpr std::size_t kBars = 160;

inline std::vector<lorvic::Bar> make_bars() {
  std::vector<lorvic::Bar> bars;
  bars.reserve(kBars);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  double close = 100.0;
  for (std::size_t i = 0; i < kBars; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double r = static_cast<double>(state >> 11) / 9007199254740992.0;
    lorvic::Bar bar;
    if (i >= 40 && i < 45) {
      bar.open = bar.high = bar.low = bar.close = close;
      bar.volume = 0.0;
    } else {
      bar.open = close;
      close = close * (1.0 + (r - 0.5) * 0.04);
      bar.close = close;
      bar.high = std::max(bar.open, bar.close) * (1.0 + r * 0.01);
      bar.low = std::min(bar.open, bar.close) * (1.0 - r * 0.01);
      bar.volume = 1000.0 + r * 500.0;
    }
    bars.push_back(bar);
  }
  return bars;
}

inline const std::vector<lorvic::Bar>& fixed_bars() {
  static const std::vector<lorvic::Bar> bars = make_bars();
  return bars;
}

}  // namespace fuzz_bars
