// Generated and hand-built bar series for the condition and backtest tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace lorvic::test_bars {

inline Bar make_bar(double open, double high, double low, double close, double volume) {
  Bar bar;
  bar.open = open;
  bar.high = high;
  bar.low = low;
  bar.close = close;
  bar.volume = volume;
  return bar;
}

// A seeded random walk with regime changes in drift and volatility, uneven
// wicks and volumes, and candles of every shape (dojis, hammers, engulfings
// occur). `flat_every` > 0 repeats the previous close on every such bar, so
// averages and levels meet exactly.
inline std::vector<Bar> random_walk(std::size_t count, std::uint64_t seed,
                                    std::size_t flat_every = 0) {
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state] {  // splitmix64 in [0, 1)
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;
  };
  std::vector<Bar> bars;
  double close = 100.0;
  double drift = 0.0;
  double vol = 1.0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 40 == 0) {
      drift = (next() - 0.5) * 0.6;
      vol = 0.4 + 2.0 * next();
    }
    const double open = close + (next() - 0.5) * vol * 0.5;
    const bool flat = flat_every > 0 && i % flat_every == 0;
    close = flat ? close : std::max(1.0, open + drift + (next() - 0.5) * 2.0 * vol);
    const double upper = next() * vol * (next() < 0.2 ? 0.05 : 1.0);
    const double lower = next() * vol * (next() < 0.3 ? 3.0 : 1.0);
    const double volume = next() < 0.05 ? 0.0 : 100.0 + 900.0 * next();
    bars.push_back(make_bar(open, std::max(open, close) + upper, std::min(open, close) - lower,
                            close, volume));
  }
  return bars;
}

// random_walk with a close that is not a number every 37 bars from bar 70
// and an infinite one every 101 bars from bar 90.
inline std::vector<Bar> holed_walk(std::size_t count, std::uint64_t seed) {
  std::vector<Bar> bars = random_walk(count, seed);
  for (std::size_t k = 70; k < bars.size(); k += 37)
    bars[k].close = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t k = 90; k < bars.size(); k += 101)
    bars[k].close = std::numeric_limits<double>::infinity();
  return bars;
}

// Hand-built series: flat bars (open = high = low = close, so no candle
// pattern) that single bars can be shaped to fire a pattern on.
class SeriesBuilder {
 public:
  SeriesBuilder(std::size_t count, double close) : bars_(count, flat(close)) {}

  // Flat bar at close c.
  SeriesBuilder& close(std::size_t i, double c) {
    bars_.at(i) = flat(c);
    return *this;
  }
  // Flat bars at close c from i to the end.
  SeriesBuilder& close_from(std::size_t i, double c) {
    for (std::size_t k = i; k < bars_.size(); ++k) bars_[k] = flat(c);
    return *this;
  }
  // A doji closing at c (open = close, range 2): "candle_doji" holds.
  SeriesBuilder& doji(std::size_t i, double c) {
    bars_.at(i) = make_bar(c, c + 1.0, c - 1.0, c, 100.0);
    return *this;
  }
  // A hammer closing at c (body 0.2 under the close, long lower wick):
  // "candle_hammer" holds, "candle_doji" does not.
  SeriesBuilder& hammer(std::size_t i, double c) {
    bars_.at(i) = make_bar(c - 0.2, c, c - 1.0, c, 100.0);
    return *this;
  }
  // Any bar.
  SeriesBuilder& set(std::size_t i, const Bar& bar) {
    bars_.at(i) = bar;
    return *this;
  }

  [[nodiscard]] std::vector<Bar> bars() const { return bars_; }

 private:
  static Bar flat(double c) { return make_bar(c, c, c, c, 100.0); }
  std::vector<Bar> bars_;
};

}  // namespace lorvic::test_bars
