// Strategy quality score v2: return, excess return over the benchmark and
// activity, less penalties for few trades, deep drawdowns and low win rates.

#include <algorithm>
#include <cmath>

#include "lorvic_cuda_engine/sweep.h"

namespace lorvic {
namespace {

constexpr double kNoTradeScore = -10000.0;
constexpr double kExcessReturnWeight = 0.4;
constexpr double kActivitySaturationTrades = 15.0;
constexpr double kActivityBonus = 5.0;
constexpr std::uint64_t kMinTrades = 5;
constexpr double kFewTradesPenalty = -10.0;
constexpr double kDrawdownAllowancePct = 18.0;
constexpr double kDrawdownSlope = -1.2;
constexpr double kWinRatePivotPct = 45.0;
constexpr double kWinRateSlope = 0.05;

}  // namespace

double strategy_quality_score_v2_for_metrics(const BacktestMetrics& metrics,
                                             double benchmark_return_pct) {
  if (metrics.trades == 0) return kNoTradeScore;
  // The order of the additions is fixed: scores are compared and printed to
  // the last bit before rounding.
  const double base =
      (metrics.pnl_pct - benchmark_return_pct) * kExcessReturnWeight + metrics.pnl_pct;
  const double activity =
      std::min(static_cast<double>(metrics.trades) / kActivitySaturationTrades, 1.0) *
      kActivityBonus;
  double s = activity + base;
  if (metrics.trades < kMinTrades) s = s + kFewTradesPenalty;
  // Written out so that a NaN drawdown takes the zero branch.
  const double excess_drawdown = metrics.max_drawdown_pct - kDrawdownAllowancePct;
  const double drawdown_term = (excess_drawdown > 0.0 ? excess_drawdown : 0.0) * kDrawdownSlope;
  const double win_term = (metrics.win_rate_pct - kWinRatePivotPct) * kWinRateSlope;
  const double raw = win_term + (drawdown_term + s);
  return std::round(raw * 1000.0) / 1000.0;
}

}  // namespace lorvic
