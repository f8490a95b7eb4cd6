// Internal to the backtest layer: the scan of the held-position loop over
// the bars on which nothing can happen, several closes per step.
//
// While a position is held, a bar changes nothing (no mark, no tracker, no
// exit) exactly when its close lies in a band the loop works out from the
// position and the marks, and no condition answer asks for a look. The scan
// only compares closes with the band's two ends: ordered comparisons, the
// same in every lane as in the scalar code (false for a NaN, which therefore
// always stops it), and no arithmetic at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lorvic::detail {

// A run of held bars: the first bar that needs a look, and the extremes of
// the closes before it (+inf and -inf for none).
struct HeldRun {
  std::size_t stop;
  double lowest;
  double highest;
};

// The first bar j in [from, end) whose close is not in [lo, hi] or whose bit
// of `stops` (a word per 64 bars) is set; `end` when there is none; with
// the lowest and highest of close[from, j). Those closes are all in the
// band, so none is a NaN: their extremes are the same in whatever order
// they are taken, but for the sign of a zero, which no mark of equity tells
// apart. The closes and words are readable up to the multiple of 64 at or
// after `end`.
using FirstStopFn = HeldRun (*)(const double* close, std::size_t from, std::size_t end, double lo,
                                double hi, const std::uint64_t* stops);

// How many closes one step compares.
enum class ScanLanes : std::uint8_t { kScalar, kAvx2, kAvx512, kNeon };

// The lanes this processor can run, the scalar ones first.
[[nodiscard]] std::span<const ScanLanes> supported_scan_lanes();
// The widest of them.
[[nodiscard]] ScanLanes native_scan_lanes();
// The scan with `lanes`. REQUIRES: lanes is supported.
[[nodiscard]] FirstStopFn first_stop_fn(ScanLanes lanes);

}  // namespace lorvic::detail
