// Per-bar return statistics against figures worked out by hand.
#include "lorvic_author/return_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "lorvic_author/equity_curve.h"

namespace {

using lorvic_author::return_statistics;
using lorvic_author::ReturnStatistics;

// Returns 0.1, -0.1, 0, 0.2: mean 0.05, deviations +-0.05 and +-0.15, so
// the squares sum to 0.05, the cubes cancel, the fourth powers sum to
// 0.001025 and the only loss squares to 0.01.
TEST(ReturnStatistics, OfAHandCheckedList) {
  const std::vector<double> r = {0.1, -0.1, 0.0, 0.2};
  const ReturnStatistics s = return_statistics(r);
  const double sd = std::sqrt(0.05 / 3.0);
  EXPECT_EQ(s.count, 4u);
  EXPECT_NEAR(*s.mean, 0.05, 1e-15);
  EXPECT_NEAR(*s.sd, sd, 1e-15);
  EXPECT_NEAR(*s.sharpe, 0.05 / sd, 1e-13);
  EXPECT_NEAR(*s.skewness, 0.0, 1e-12);
  EXPECT_NEAR(*s.kurtosis, 0.9225, 1e-12);  // (0.001025 / 4) / (0.05 / 3)^2
  EXPECT_NEAR(*s.sortino, 1.0, 1e-13);      // 0.05 / sqrt(0.01 / 4)
  EXPECT_FALSE(s.profit_factor.has_value());
}

// Returns 0.3, 0, 0, 0: a right-skewed list; the moments are population
// moments about the mean, the sd the sample one.
TEST(ReturnStatistics, SkewedListAgainstItsMomentsAboutTheMean) {
  const std::vector<double> r = {0.3, 0.0, 0.0, 0.0};
  const ReturnStatistics s = return_statistics(r);
  // mean 0.075; deviations 0.225 and three of -0.075.
  const double m2 = (0.225 * 0.225 + 3 * 0.075 * 0.075);  // 0.0675
  const double sd = std::sqrt(m2 / 3.0);                  // 0.15
  const double m3 = (0.225 * 0.225 * 0.225 - 3 * 0.075 * 0.075 * 0.075) / 4.0;
  const double m4 = (std::pow(0.225, 4) + 3 * std::pow(0.075, 4)) / 4.0;
  EXPECT_NEAR(sd, 0.15, 1e-15);
  EXPECT_NEAR(*s.skewness, m3 / std::pow(0.15, 3), 1e-12);
  EXPECT_NEAR(*s.skewness, 0.75, 1e-12);  // 0.00253125 / 0.003375
  EXPECT_NEAR(*s.kurtosis, m4 / std::pow(0.15, 4), 1e-12);
  EXPECT_FALSE(s.sortino.has_value());  // no losing bar
}

TEST(ReturnStatistics, FiguresThatAreUndefinedAreAbsent) {
  struct Case {
    std::vector<double> returns;
    bool mean, sd, sharpe;
  };
  const Case cases[] = {
      {{}, false, false, false},
      {{0.01}, true, false, false},
      {{0.01, 0.01, 0.01}, true, true, false},  // no spread: sd 0, no ratio
      {{0.01, 0.02}, true, true, true},
  };
  for (const Case& c : cases) {
    const ReturnStatistics s = return_statistics(c.returns);
    EXPECT_EQ(s.count, c.returns.size());
    EXPECT_EQ(s.mean.has_value(), c.mean);
    EXPECT_EQ(s.sd.has_value(), c.sd);
    EXPECT_EQ(s.sharpe.has_value(), c.sharpe);
    EXPECT_EQ(s.skewness.has_value(), c.sharpe);
    EXPECT_EQ(s.kurtosis.has_value(), c.sharpe);
  }
}

// The statistics of a curve are those of its returns, with the trades'
// profit factor, and the analysis' Sharpe ratio is the same figure scaled.
TEST(ReturnStatistics, OfACurveMatchTheAnalysis) {
  lorvic_author::EquityCurve curve;
  const double equity[] = {100, 110, 99, 99, 121, 120};
  for (std::size_t k = 0; k < 6; ++k) curve.push_back({k, 1.0, true, 0.0, equity[k]});
  lorvic::BacktestMetrics m;
  m.trade_log = {{"long", 0, 1, 1, 1, 10.0, "x"}, {"long", 1, 2, 1, 1, -4.0, "x"}};
  const ReturnStatistics s = lorvic_author::curve_statistics(curve, m);
  EXPECT_EQ(s.count, 5u);
  EXPECT_NEAR(*s.mean, (0.1 - 0.1 + 0.0 + (121.0 / 99.0 - 1.0) + (120.0 / 121.0 - 1.0)) / 5.0,
              1e-15);
  EXPECT_DOUBLE_EQ(*s.profit_factor, 2.5);
  const lorvic_author::Analysis a = lorvic_author::analyse(curve, m, std::nullopt);
  EXPECT_EQ(*a.sharpe, *s.sharpe);
  EXPECT_EQ(*a.sortino, *s.sortino);
  EXPECT_EQ(*a.profit_factor, *s.profit_factor);
}

}  // namespace
