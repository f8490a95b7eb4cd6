// Internal to the conditions layer: one indicator with its parameters fixed
// (a series) and its value at a bar; the run forms that compute consecutive
// bars of it together are in cpu_runs.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cpu_runs.h"
#include "lorvic_cuda_engine/indicators.h"

namespace lorvic::detail {

// One indicator with all of its parameters fixed; its value at bar i is
// `series_value`.
enum class SeriesKind : std::uint8_t {
  kSma,
  kEma,
  kRma,
  kWma,
  kHma,
  kAlma,
  kVwma,
  kVwap,
  kVolumeSma,
  kRsi,
  kStochasticK,
  kWilliamsR,
  kCci,
  kRoc,
  kCmo,
  kMfi,
  kObv,
  kPriceChange,
  kCloseZscore,
  kAtr,
  kAdx,
  kPlusDi,
  kMinusDi,
  kBollingerUpper,
  kBollingerLower,
  kKeltnerUpper,
  kKeltnerLower,
  kSupertrendUpper,
  kSupertrendLower,
  kDonchianHigh,
  kDonchianLow,
  kParabolicSar,
  kLinreg,
  kMacdLine,
  kMacdSignal,
};

// Fields a kind does not use stay 0.
struct SeriesSpec {
  SeriesKind kind = SeriesKind::kSma;
  std::uint64_t period = 0;         // the period; MACD's fast one
  std::uint64_t second_period = 0;  // ADX/DI smoothing, linreg offset, MACD's slow period
  std::uint64_t third_period = 0;   // MACD's signal period
  double factor = 0.0;              // band and channel width; parabolic SAR's start
  double factor_step = 0.0;         // parabolic SAR's increment
  double factor_max = 0.0;          // parabolic SAR's maximum
};

// Same kind and bit-identical parameters.
[[nodiscard]] bool same_series(const SeriesSpec& a, const SeriesSpec& b);
// The indicator's value at bar i. REQUIRES: i < bars.size().
[[nodiscard]] double series_value(const SeriesSpec& series, Bars bars, std::size_t i);

}  // namespace lorvic::detail
