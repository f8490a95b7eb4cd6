// The standard normal distribution, and the deflated Sharpe ratio of a
// run's best: the chance that its Sharpe ratio is above the highest that
// as many tries of pure noise would be expected to give.
//
// Everything here is plain double arithmetic in a fixed order (exp and log
// our own, sqrt correctly rounded), so a figure is the same bits in every
// thread and on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "canonical_json/value.h"
#include "lorvic_author/return_statistics.h"

namespace lorvic_author {

// Phi(x), the standard normal distribution function, to within a few units
// in the last place of the value (also deep in the lower tail, down to
// where it leaves the normal doubles near x = -37.5); 0 or 1 beyond.
[[nodiscard]] double normal_cdf(double x);

// Phi^-1(p) for 0 < p < 1, refined against normal_cdf until it no longer
// moves; -infinity at 0, +infinity at 1, NaN outside [0, 1].
[[nodiscard]] double normal_quantile(double p);

struct DeflatedSharpe {
  std::uint64_t candidates = 0;           // N: candidates with a Sharpe ratio
  std::optional<double> sharpe_variance;  // V: their sample variance (n - 1)
  std::optional<double> expected_max;     // SR0: the expected highest of N noise tries
  std::optional<double> probability;      // DSR
};

// The deflated Sharpe ratio of statistics[best] among `statistics`:
//   SR0 = sqrt(V) ((1 - g) Phi^-1(1 - 1/N) + g Phi^-1(1 - 1/(N e)))
//   DSR = Phi((SR - SR0) sqrt(T - 1) / sqrt(1 - g3 SR + (g4 - 1) / 4 SR^2))
// with g the Euler-Mascheroni constant and SR, g3, g4, T the best's per-bar
// Sharpe ratio, skewness, kurtosis and return count. SR0 needs N >= 2; DSR
// also the best's Sharpe ratio, T >= 2 and a positive term under the root.
[[nodiscard]] DeflatedSharpe deflated_sharpe(std::span<const ReturnStatistics> statistics,
                                             std::optional<std::size_t> best);

// {"candidates", "expectedMaxSharpe", "probability", "sharpeVariance"},
// absent values null.
[[nodiscard]] canonical_json::Value deflated_sharpe_to_json(const DeflatedSharpe& d);

}  // namespace lorvic_author
