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

#include <cstdint>
#include <span>

namespace lorvic::detail {

// The first j in [from, 64) where close[j] is not in [lo, hi] or bit j of
// `stops` is set; 64 when there is none. `close` points at 64 readable
// closes. REQUIRES: from < 64.
using FirstStopFn = unsigned (*)(const double* close, unsigned from, double lo, double hi,
                                 std::uint64_t stops);

// How many closes one step compares.
enum class ScanLanes : std::uint8_t { kScalar, kAvx2, kAvx512, kNeon };

// The lanes this processor can run, the scalar ones first.
[[nodiscard]] std::span<const ScanLanes> supported_scan_lanes();
// The widest of them.
[[nodiscard]] ScanLanes native_scan_lanes();
// The scan with `lanes`. REQUIRES: lanes is supported.
[[nodiscard]] FirstStopFn first_stop_fn(ScanLanes lanes);

}  // namespace lorvic::detail
