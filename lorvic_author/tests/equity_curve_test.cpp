// Analysis of a backtest's per-bar curve.
#include "lorvic_author/equity_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace {

// The analysis of a small curve worked out by hand.
TEST(Analysis, OfAHandMadeCurve) {
  lorvic_author::EquityCurve curve;
  const double equity[] = {100, 110, 99, 99, 121, 120};
  // The third field is set on bars 1 and 2 only, so exposure below is 2 of 6 bars, a third of the
  // curve.
  for (std::size_t k = 0; k < 6; ++k) curve.push_back({k, 1.0, k == 1 || k == 2, 0.0, equity[k]});
  lorvic::BacktestMetrics m;
  m.trade_log = {{"long", 0, 1, 1, 1, 10.0, "x"},
                 {"long", 1, 2, 1, 1, -5.0, "x"},
                 {"short", 2, 3, 1, 1, 4.0, "x"}};
  const lorvic_author::Analysis a = lorvic_author::analyse(curve, m, 3600.0);
  EXPECT_DOUBLE_EQ(a.exposure_pct, 100.0 / 3.0);
  // Gains of 10 and 4 over the single loss of 5; the average below is (10 - 5 + 4) / 3 = 3.
  EXPECT_DOUBLE_EQ(*a.profit_factor, 14.0 / 5.0);
  EXPECT_DOUBLE_EQ(*a.average_trade_pct, 3.0);
  EXPECT_EQ(a.longest_drawdown_bars, 2u);  // 99 and 99 below the 110 peak; 120 is one bar
  // A 365-day year of 3600-second bars: 365 * 24 = 8760.
  EXPECT_DOUBLE_EQ(*a.periods_per_year, 8760.0);
  // Returns 0.1, -0.1, 0, 21/99 - 1... worked out directly.
  std::vector<double> r;
  for (std::size_t k = 1; k < 6; ++k) r.push_back(equity[k] / equity[k - 1] - 1.0);
  double mean = 0, sq = 0, down = 0;
  for (double x : r) mean += x;
  mean /= 5;
  for (double x : r) {
    sq += (x - mean) * (x - mean);
    if (x < 0) down += x * x;
  }
  // Five returns give a sample variance over 4, scaled to a year by the square root of the
  // periods.
  EXPECT_DOUBLE_EQ(*a.sharpe, mean / std::sqrt(sq / 4) * std::sqrt(8760.0));
  // Downside squares are taken about zero, not the mean, and divided by all five returns, not just
  // the two negative ones.
  EXPECT_DOUBLE_EQ(*a.sortino, mean / std::sqrt(down / 5) * std::sqrt(8760.0));
  // No losing trade: no profit factor; no timestamps: per-bar figures.
  m.trade_log.erase(m.trade_log.begin() + 1);
  const lorvic_author::Analysis b = lorvic_author::analyse(curve, m, std::nullopt);
  EXPECT_FALSE(b.profit_factor.has_value());
  EXPECT_FALSE(b.periods_per_year.has_value());
  // The curve is unchanged, so mean and sq still hold; only the annual factor drops out.
  EXPECT_DOUBLE_EQ(*b.sharpe, mean / std::sqrt(sq / 4));
}

TEST(Analysis, BarIntervalIsTheMedianGapOfReadableTimestamps) {
  std::vector<lorvic::Bar> bars(5);
  const char* times[] = {"2026-01-01T00:00:00Z", "2026-01-01T00:10:00Z", "x",
                         "2026-01-01T00:30:00Z", "2026-01-01T00:40:00Z"};
  for (std::size_t k = 0; k < 5; ++k) bars[k].timestamp = times[k];
  // Adjacent readable times are 600 seconds apart; the 1200-second step across the unreadable one
  // must not shift the result.
  EXPECT_EQ(lorvic_author::bar_interval_seconds(bars), 600.0);
  for (auto& b : bars) b.timestamp.reset();
  EXPECT_FALSE(lorvic_author::bar_interval_seconds(bars).has_value());
}

}  // namespace
