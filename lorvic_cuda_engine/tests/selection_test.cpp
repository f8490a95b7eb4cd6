// The buy-and-hold benchmark and the choice of the best candidate.
#include "lorvic_cuda_engine/selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace lorvic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<Bar> closes(const std::vector<double>& values) {
  std::vector<Bar> bars;
  for (const double close : values) {
    Bar bar;
    bar.close = close;
    bars.push_back(bar);
  }
  return bars;
}

TEST(BenchmarkReturn, BuyAndHoldOfFirstAndLastClose) {
  EXPECT_EQ(benchmark_return_pct(closes({})), 0.0);
  EXPECT_EQ(benchmark_return_pct(closes({100.0})), 0.0);
  EXPECT_EQ(benchmark_return_pct(closes({100.0, 50.0, 150.0})), (150.0 / 100.0 - 1.0) * 100.0);
  EXPECT_EQ(benchmark_return_pct(closes({200.0, 300.0, 100.0})), -50.0);
  // The first close must be above 0; the closes between do not count.
  EXPECT_EQ(benchmark_return_pct(closes({0.0, 5.0})), 0.0);
  EXPECT_EQ(benchmark_return_pct(closes({-1.0, 5.0})), 0.0);
  EXPECT_EQ(benchmark_return_pct(closes({100.0, kNaN, 100.0})), 0.0);
  // A NaN first close passes the test and makes the benchmark NaN.
  EXPECT_TRUE(std::isnan(benchmark_return_pct(closes({kNaN, 100.0}))));
  EXPECT_TRUE(std::isnan(benchmark_return_pct(closes({100.0, kNaN}))));
}

TEST(BestCandidate, FirstStrictlyHigherScoreWins) {
  struct Case {
    std::string what;
    std::vector<double> scores;
    std::optional<std::size_t> best;
  };
  const std::vector<Case> cases = {
      {"no candidate", {}, std::nullopt},
      {"one candidate", {-3.0}, 0},
      {"highest wins", {1.0, 3.0, 2.0}, 1},
      {"a tie keeps the earlier", {1.0, 3.0, 3.0}, 1},
      {"minus zero ties zero", {0.0, -0.0}, 0},
      {"a NaN never replaces the best", {1.0, kNaN, 0.5}, 0},
      {"a NaN first stays best", {kNaN, 5.0, kInf}, 0},
      {"infinity beats any number", {1e300, kInf, kInf}, 1},
      {"minus infinity first is replaced", {-kInf, -1e300}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(best_candidate_index(c.scores), c.best);
    // The one-by-one form reports each new best as it is offered.
    BestCandidate best;
    std::optional<std::size_t> last_win;
    for (std::size_t i = 0; i < c.scores.size(); ++i)
      if (best.offer(c.scores[i])) last_win = i;
    EXPECT_EQ(best.index(), c.best);
    EXPECT_EQ(last_win, c.best);
  }
}

}  // namespace
}  // namespace lorvic
