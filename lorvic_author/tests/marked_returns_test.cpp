// Returns and statistics recomputed from a backtest's trace against those
// of the curve observed bar by bar, and add_repeated against the loop it
// stands for.
#include "lorvic_author/marked_returns.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lorvic_author/equity_curve.h"
#include "lorvic_author/repeated_sum.h"
#include "lorvic_author/return_statistics.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/backtest_session.h"

namespace {

using lorvic_author::add_repeated;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The same bits, or both not numbers (a sum that is not finite is written
// as null, whatever its bits).
bool same(double a, double b) { return std::isnan(a) ? std::isnan(b) : bits(a) == bits(b); }

// The loop add_repeated stands for.
double added_one_by_one(double sum, double term, std::uint64_t times) {
  for (std::uint64_t k = 0; k < times; ++k) sum += term;
  return sum;
}

TEST(AddRepeated, EqualsTheLoopOverEdgesOfBinadesAndNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double sum, term;
    std::uint64_t times;
  };
  const Case cases[] = {
      {0.0, 1e-3, 100000},       // from zero up through many binades
      {1.0, -0x1p-20, 3000000},  // down through 1/2, 1/4 ... and across zero
      {-0.0, 0.0, 5},            // the sign of a zero
      {0.0, -0.0, 5},
      {1.0, 0x1p-53, 1000},            // exactly halfway, ties to even: stays
      {1.0 + 0x1p-52, 0x1p-53, 1000},  // halfway from an odd last bit
      {3.0, 0x1.8p-52, 100000},        // halfway in the next binade only
      {1e300, 1e299, 100},             // overflow to infinity
      {1.0, inf, 3},
      {1.0, nan, 3},
      {inf, -inf, 3},
      {tiny, tiny, 5000},              // subnormal sums
      {0x1p-1000, 0x1p-1060, 100000},  // near the lowest binades
      {1e200, 1e190, 1000000},         // near the highest
      {0.1, 1e-18, 100000},            // stuck from the start
      {0.1, 4e-18, 100000},            // a step of one grid point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sum) + " + " + std::to_string(c.term) + " x " +
                 std::to_string(c.times));
    const double want = added_one_by_one(c.sum, c.term, c.times);
    const double got = add_repeated(c.sum, c.term, c.times);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(bits(got), bits(want));
    }
  }
  // Sums and terms of every size and sign.
  std::mt19937_64 random(25);
  std::uniform_real_distribution<double> exponent(-30.0, 10.0);
  for (int k = 0; k < 20000; ++k) {
    const double sum = std::pow(10.0, exponent(random)) * (random() % 4 == 0 ? -1.0 : 1.0);
    const double term = std::pow(10.0, exponent(random) - 4.0) * (random() % 2 ? -1.0 : 1.0);
    const std::uint64_t times = random() % 5000;
    ASSERT_EQ(bits(add_repeated(sum, term, times)), bits(added_one_by_one(sum, term, times)))
        << sum << " + " << term << " x " << times;
  }
}

TEST(ZeroRuns, GiveTheStatisticsOfTheListedZeros) {
  const std::vector<double> listed = {0.0, 0.0, 0.01, 0.0, -0.02, 0.0, 0.0, 0.0, 0.03, 0.0};
  const std::vector<double> values = {0.01, -0.02, 0.03};
  const std::vector<lorvic_author::ZeroRun> zeros = {{0, 2}, {1, 1}, {2, 3}, {3, 1}};
  EXPECT_EQ(lorvic_author::statistics_to_json(lorvic_author::return_statistics(listed)),
            lorvic_author::statistics_to_json(lorvic_author::return_statistics(values, zeros)));
}

// A seeded random walk; every `flat`th close repeats the one before, and
// with `holes` some closes are not numbers or infinite.
std::vector<lorvic::Bar> walk(std::size_t count, std::uint64_t seed, bool holes) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<lorvic::Bar> bars(count);
  double close = 100.0;
  for (std::size_t k = 0; k < count; ++k) {
    if (k % 7 != 0) close = std::max(1.0, close + step(random));
    lorvic::Bar& b = bars[k];
    b.open = close;
    b.high = close + 0.5;
    b.low = close - 0.5;
    b.close = close;
    b.volume = 100.0;
  }
  if (holes) {
    for (std::size_t k = 80; k < count; k += 53) bars[k].close = std::nan("");
    for (std::size_t k = 95; k < count; k += 131)
      bars[k].close = std::numeric_limits<double>::infinity();
  }
  return bars;
}

std::vector<lorvic::LorvicPlan> plans() {
  std::vector<lorvic::LorvicPlan> out;
  lorvic::LorvicPlan p;
  p.entry_conditions = {"ema(5) crosses above ema(20)"};
  out.push_back(p);  // long, percent exits
  p.short_entry_conditions = {"rsi(14) < 40"};
  p.trailing_stop_pct = 2.0;
  p.cooldown_bars = 3;
  out.push_back(p);  // both sides, trailing, cooldown
  p = {};
  p.entry_conditions = {"rsi(14) > 50"};
  p.take_profit_pct = 40.0;
  p.stop_loss_pct = 30.0;
  p.position_size = 0.5;
  out.push_back(p);  // long holds, half the cash
  p = {};
  p.entry_conditions = {"close > 1000000"};
  out.push_back(p);  // never enters
  return out;
}

// Each block's sums of the walked returns the straightforward way: every
// return, zeros included, added to its block's sums in bar order.
std::vector<lorvic_author::BlockSums> summed_one_by_one(const lorvic_author::MarkedReturns& marked,
                                                        const lorvic_author::BlockLayout& layout) {
  std::vector<lorvic_author::BlockSums> out(layout.blocks);
  const auto add = [&](std::size_t k, double r) {
    const std::uint64_t b = layout.block_of(k);
    if (b >= layout.blocks) return;
    ++out[b].count;
    out[b].sum += r;
    out[b].squares += r * r;
  };
  std::size_t z = 0;
  const auto values = marked.values();
  const auto zeros = marked.zeros();
  for (std::size_t v = 0; v <= values.size(); ++v) {
    for (; z < zeros.size() && zeros[z].before == v; ++z) {
      for (std::uint64_t i = 0; i < zeros[z].count; ++i) add(marked.zero_bars()[z] + i, 0.0);
    }
    if (v < values.size()) add(marked.value_bars()[v], values[v]);
  }
  return out;
}

// Bars as run_cpu_reference's observer reports them, as `backtest --equity`
// writes them: every return and every statistic, bit for bit.
TEST(MarkedReturns, AreTheObservedCurvesReturnsAndStatistics) {
  std::size_t zero_runs = 0;
  for (const bool holes : {false, true}) {
    const std::vector<lorvic::Bar> bars = walk(3000, holes ? 7 : 5, holes);
    for (const lorvic::SessionLoop loop :
         {lorvic::SessionLoop::kFast, lorvic::SessionLoop::kPlain}) {
      const lorvic::BacktestSession session(bars, loop);
      lorvic::BacktestWorkspace workspace;
      lorvic::BacktestTrace trace;
      lorvic_author::MarkedReturns marked(session.bars());
      for (const lorvic::LorvicPlan& plan : plans()) {
        for (const double fee : {0.0, 10.0}) {
          SCOPED_TRACE(plan.entry_conditions.front() + " holes " + std::to_string(holes) + " fee " +
                       std::to_string(fee));
          lorvic_author::EquityCurve curve;
          const auto full = lorvic::run_cpu_reference(lorvic::BacktestRequest{plan, bars, fee},
                                                      lorvic_author::collect_into(curve));
          ASSERT_TRUE(full.has_value());
          ASSERT_TRUE(session.run(plan, fee, workspace, trace).has_value());
          marked.walk(trace);
          // The values with their zeros put back.
          std::vector<double> listed;
          std::size_t z = 0;
          const auto values = marked.values();
          const auto zeros = marked.zeros();
          for (std::size_t k = 0; k <= values.size(); ++k) {
            for (; z < zeros.size() && zeros[z].before == k; ++z)
              listed.insert(listed.end(), zeros[z].count, 0.0);
            if (k < values.size()) listed.push_back(values[k]);
          }
          zero_runs += zeros.size();
          const std::vector<double> observed = lorvic_author::bar_returns(curve);
          ASSERT_EQ(listed.size(), observed.size());
          for (std::size_t k = 0; k < listed.size(); ++k) {
            if (std::isnan(observed[k])) {
              EXPECT_TRUE(std::isnan(listed[k])) << k;
            } else {
              EXPECT_EQ(bits(listed[k]), bits(observed[k])) << k;
            }
          }
          EXPECT_EQ(
              lorvic_author::statistics_to_json(marked.statistics(trace)),
              lorvic_author::statistics_to_json(lorvic_author::curve_statistics(curve, *full)));
          // Each block's sums from the kept returns, and summed as they
          // come without keeping them: the same bits (a remainder of bars
          // left out before the first block with 7 blocks).
          for (const std::uint64_t blocks : {4, 7, 16}) {
            SCOPED_TRACE(blocks);
            const auto layout = lorvic_author::block_layout(blocks, 1, bars.size());
            ASSERT_TRUE(layout.has_value());
            std::vector<lorvic_author::BlockSums> kept(blocks);
            std::vector<lorvic_author::BlockSums> direct(blocks);
            marked.walk(trace);
            marked.block_sums(*layout, kept);
            const auto expected = summed_one_by_one(marked, *layout);
            marked.walk_blocks(trace, *layout, direct);
            for (std::uint64_t b = 0; b < blocks; ++b) {
              EXPECT_EQ(direct[b].count, kept[b].count) << b;
              EXPECT_TRUE(same(direct[b].sum, kept[b].sum)) << b;
              EXPECT_TRUE(same(direct[b].squares, kept[b].squares)) << b;
              EXPECT_EQ(kept[b].count, expected[b].count) << b;
              EXPECT_TRUE(same(kept[b].sum, expected[b].sum)) << b;
              EXPECT_TRUE(same(kept[b].squares, expected[b].squares)) << b;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(zero_runs, 100u);
}

// Holdings made by hand against the marks worked out bar by bar: flat
// stretches, holdings of one bar, marks of 0 (the return after one is left
// out), closes that are not numbers, and bars before the first holding;
// and each block's sums, as walk_blocks gives them, against those of the
// returns one by one.
TEST(MarkedReturns, OfHandMadeHoldingsAreThoseOfEveryBarsMark) {
  for (const std::uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    const std::size_t n = 400 + random() % 300;
    std::vector<lorvic::Bar> bars = walk(n, seed, seed % 2 == 0);
    lorvic::BacktestTrace trace;
    // Holdings of 1 to 12 bars, of 1 or 2, and of 1 to 40 (about the
    // width of marks made at once, and past it).
    const std::size_t longest = seed < 4 ? 12 : seed < 7 ? 2 : 40;
    for (std::size_t k = random() % 5; k < n; k += 1 + random() % longest) {
      lorvic::Holding h{k, 0.0, 1000.0 + static_cast<double>(random() % 100)};
      switch (random() % 4) {
        case 0:
          break;  // flat
        case 1:
          if (seed % 3 == 0) break;  // none of 0 with these seeds
          h.units = 3.0;
          h.cash = -3.0 * bars[k].close;  // a mark of 0 on its first bar
          break;
        default:
          h.units = (random() % 2 ? 1.0 : -1.0) * static_cast<double>(1 + random() % 9);
          break;
      }
      trace.holdings.push_back(h);
    }
    // Every bar's mark from the first holding's on, as bar_returns takes
    // them.
    std::vector<double> listed_returns;
    std::vector<std::size_t> listed_bars;
    std::size_t j = 0;
    bool marked = false;
    double before = 0.0;
    for (std::size_t k = trace.holdings.front().from; k < n; ++k) {
      while (j + 1 < trace.holdings.size() && trace.holdings[j + 1].from <= k) ++j;
      const double e = trace.holdings[j].units * bars[k].close + trace.holdings[j].cash;
      if (marked && before != 0.0) {
        listed_returns.push_back(e / before - 1.0);
        listed_bars.push_back(k);
      }
      before = e;
      marked = true;
    }
    lorvic_author::MarkedReturns walked(bars);
    walked.walk(trace);
    std::vector<double> got;
    std::vector<std::size_t> got_bars;
    std::size_t z = 0;
    const auto values = walked.values();
    const auto zeros = walked.zeros();
    for (std::size_t v = 0; v <= values.size(); ++v) {
      for (; z < zeros.size() && zeros[z].before == v; ++z) {
        for (std::uint64_t i = 0; i < zeros[z].count; ++i) {
          got.push_back(0.0);
          got_bars.push_back(walked.zero_bars()[z] + i);
        }
      }
      if (v < values.size()) {
        got.push_back(values[v]);
        got_bars.push_back(walked.value_bars()[v]);
      }
    }
    ASSERT_EQ(got.size(), listed_returns.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got_bars[k], listed_bars[k]) << k;
      if (std::isnan(listed_returns[k])) {
        EXPECT_TRUE(std::isnan(got[k])) << k;
      } else {
        EXPECT_EQ(bits(got[k]), bits(listed_returns[k])) << k;
      }
    }
    for (const std::uint64_t blocks : {2, 6, 16}) {
      const auto layout = lorvic_author::block_layout(blocks, 1, n);
      ASSERT_TRUE(layout.has_value());
      walked.walk(trace);  // walk_blocks keeps no bars
      const auto expected = summed_one_by_one(walked, *layout);
      std::vector<lorvic_author::BlockSums> direct(blocks);
      walked.walk_blocks(trace, *layout, direct);
      for (std::uint64_t b = 0; b < blocks; ++b) {
        EXPECT_EQ(direct[b].count, expected[b].count) << b;
        EXPECT_TRUE(same(direct[b].sum, expected[b].sum)) << b;
        EXPECT_TRUE(same(direct[b].squares, expected[b].squares)) << b;
      }
    }
  }
}

}  // namespace
