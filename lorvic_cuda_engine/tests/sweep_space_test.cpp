// Canonical names, value lists, validity, counting, lexicographic
// enumeration, and the quality score.

#include "sweep_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/sweep.h"

namespace lorvic {
namespace {

// Feeds non-finite input to the tables below. NaN compares unequal even to itself, so tests that
// expect a NaN result use std::isnan, not EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Matching ignores case, spaces and punctuation, so "rsi-length" and "RSI_Length" meet in one key.
// A name ending in "period" is retried as "length", but only counts if that name is in the table:
// "atr_period" gives atrLength, while "macdFastPeriod" gives nothing. Near misses such as "stp"
// must not resolve, and neither may a name with no letters left.
TEST(CanonicalName, ResolvesSpellingsAliasesAndPeriodNames) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"FAST", "fast"},
      {"Fast_MA", "fast"},
      {"fast-ema", "fast"},
      {"EMA Fast Length", "fast"},
      {"TP %", "takeProfitPct"},
      {"stop_loss_percent", "stopLossPct"},
      {"RSI_Length", "rsiLength"},
      {"rsi-length", "rsiLength"},
      {"rsiPeriod", "rsiLength"},
      {"atr_period", "atrLength"},
      {"BB Period", "bbLength"},
      {"fastPeriod", "fast"},  // an alias, not the period rule
      {"macdFastPeriod", std::nullopt},
      {"period", std::nullopt},
      {"SL", "stopLossPct"},
      {"s", std::nullopt},
      {"stp", std::nullopt},
      {"_-%  ", std::nullopt},
      {"", std::nullopt},
      {"rsi_max", "rsiThreshold"},  // not rsiUpperThreshold
      {"MFI min", "mfiThreshold"},
      {"cooldown_bars", "cooldownBars"},
      {"Supertrend Multiplier", "supertrendMultiplier"},
      {"fast\xC3\xA9", "fast"},  // non-ASCII letters are dropped
      {"williams_period", "williamsLength"},
      {"obvperiod", std::nullopt},  // there is no obvLength
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a row expecting nullopt fails if any name at all is returned.
    EXPECT_EQ(canonical_sweep_param_name(c.name), c.expected);
  }
}

// The spot checks pin positions as well as names, so inserting or moving an entry shows up even
// when the total stays 76.
TEST(CanonicalName, TableHoldsTheFixedOrderWithDistinctKeys) {
  const auto& table = normalized_target_params::TABLE();
  // An assertion rather than an expectation, because the fixed indexes below would read past the
  // end of a shorter table.
  ASSERT_EQ(table.size(), 76u);
  EXPECT_EQ(table[0].name, "fast");
  EXPECT_EQ(table[40].name, "adxSmoothing");
  EXPECT_EQ(table[53].name, "macdFast");
  EXPECT_EQ(table[71].name, "takeProfitPct");
  EXPECT_EQ(table[75].name, "cooldownBars");
  EXPECT_EQ(table[7].key, "rsilowerthreshold");
  std::set<std::string> keys;
  for (const auto& entry : table) {
    keys.insert(entry.key);
    // Each canonical name must resolve to itself, so applying the lookup twice changes nothing.
    EXPECT_EQ(canonical_sweep_param_name(entry.name), entry.name);
  }
  // The set swallows duplicates, so two entries sharing a key would leave fewer than 76.
  EXPECT_EQ(keys.size(), 76u);
  // Equal addresses show that repeated calls return the same table object and not a fresh copy.
  EXPECT_EQ(&table, &normalized_target_params::TABLE());
}

ParamSpec real(double min, double max, double def) { return {"p", min, max, def, false}; }
// The default is fixed at 0 although most integer cases exclude 0 from their range. Their expected
// lists therefore also show that an integer parameter's default adds no value.
ParamSpec integer(double min, double max) { return {"p", min, max, 0.0, true}; }

// A failed ASSERT here returns from this helper only, so the calling loop goes on to its next
// case. The size check must precede the loop, which indexes both lists together.
void expect_values(const ParamSpec& param, const std::vector<double>& expected) {
  const auto values = param_values(param);
  ASSERT_TRUE(values.has_value()) << values.error().to_string();
  ASSERT_EQ(values->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR((*values)[i], expected[i], 1e-12) << "at " << i;
}

TEST(ParamValues, RealAndIntegerLists) {
  struct Case {
    const char* what;
    ParamSpec param;
    std::vector<double> expected;
  };
  // A short real range yields its two ends, the integers between them and the default, sorted
  // without duplicates. The default is first clamped: 9 in 1..5 becomes 5. If just one bound is
  // finite it serves as both, so NaN..4 with default 2 gives {4}. Integer bounds round half away
  // from zero: 2.5..4.4 becomes 3..4, and -2.5..-0.5 becomes -3..-1.
  const Case cases[] = {
      {"integers inside", real(0.5, 3.5, 2), {0.5, 1, 2, 3, 3.5}},
      {"no integer inside", real(0.2, 0.8, 0.5), {0.2, 0.5, 0.8}},
      {"reversed bounds", real(3, 1, 2), {1, 2, 3}},
      {"single point", real(7, 7, 7), {7}},
      {"default pulled to a bound", real(1, 5, 9), {1, 2, 3, 4, 5}},
      {"17 integers", real(0, 16, 3), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"integers in a fractional interval", real(0.5, 2.5, 2.25), {0.5, 1, 2, 2.25, 2.5}},
      {"unbounded", real(-kInf, kInf, 3), {3}},
      {"one bound missing", real(kNaN, 4, 2), {4}},
      {"nothing finite", real(kNaN, kNaN, kNaN), {0}},
      {"integer reversed", integer(5, 2), {2, 3, 4, 5}},
      {"integer rounded bounds", integer(2.5, 4.4), {3, 4}},
      {"integer negative halves", integer(-2.5, -0.5), {-3, -2, -1}},
      {"integer single", integer(7, 7), {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_values(c.param, c.expected);
  }
}

TEST(ParamValues, FifteenStepInteriorPoints) {
  // 0..30: 31 integers, so 14 interior points 2, 4, ..., 28 plus the default.
  std::vector<double> expected = {0, 30, 15};
  for (int j = 1; j <= 14; ++j) expected.push_back(2.0 * j);
  std::sort(expected.begin(), expected.end());
  expect_values(real(0, 30, 15), expected);

  // 1..100 steps by 6.6; a default of 50.5 lands between 47.2 and 53.8.
  std::vector<double> steps = {1, 100};
  // The step is (100 - 1) / 15 = 6.6, and j stops at 14 because j = 15 would be the upper bound,
  // already in the list.
  for (int j = 1; j <= 14; ++j) steps.push_back(1 + 6.6 * j);
  std::vector<double> with_default = steps;
  with_default.push_back(50.5);
  std::sort(with_default.begin(), with_default.end());
  expect_values(real(1, 100, 50.5), with_default);
  // A default within 1e-9 of an interior point merges with it.
  std::sort(steps.begin(), steps.end());
  // 47.2 is 1 + 6.6 * 7, but the computed point may differ from the literal in its last bits.
  // Exact comparison could then keep both and give 17 values instead of 16.
  expect_values(real(1, 100, 47.2), steps);
  // 18 integers take the interior path.
  const auto values = param_values(real(0, 17, 0));
  ASSERT_TRUE(values.has_value());
  // Two ends and 14 interior points; the default 0 coincides with the lower end. Listing the
  // integers would have given 18 values.
  EXPECT_EQ(values->size(), 16u);
  EXPECT_NEAR((*values)[1], 17.0 / 15.0, 1e-12);
}

// The range 0..1e8 alone would need 100,000,001 doubles, about 800 MB, so the failure has to come
// before the list is built.
TEST(ParamValues, ImpossibleListsFailInsteadOfExhaustingMemory) {
  const ParamSpec cases[] = {
      {"level", kNaN, kNaN, 1.0, false},
      {"len", 0, 1e8, 0, true},
      {"len", -1e300, 1e300, 0, true},
      {"len", -kInf, kInf, 0, true},
  };
  for (const ParamSpec& param : cases) {
    // Three cases share the name "len", so the upper bound is what tells them apart in a failure
    // message.
    SCOPED_TRACE(param.max);
    const auto values = param_values(param);
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().kind(), EngineError::Kind::kParse);
    EXPECT_NE(values.error().text().find(param.name), std::string::npos) << values.error().text();
  }
}

TEST(Validity, FastSlowAndMacdRules) {
  struct Case {
    const char* what;
    ParamAssignment params;
    bool valid;
  };
  // Values are rounded before a strict comparison: 9.6 and 10.4 both become 10 and fail, while 9.4
  // and 10.5 become 9 and 11 and pass. For -0.5 and -0.4, rounding half away from zero gives -1
  // and 0, which is ordered; rounding half to even would make them equal. A rule with only one of
  // its two names present does not apply.
  const Case cases[] = {
      {"equal", {{"fast", 10}, {"slow", 10}}, false},
      {"equal when rounded", {{"fast", 9.6}, {"slow", 10.4}}, false},
      {"ordered when rounded", {{"fast", 9.4}, {"slow", 10.5}}, true},
      {"halves away from zero", {{"fast", -0.5}, {"slow", -0.4}}, true},
      {"names ignore case", {{"FAST", 20}, {"Slow", 10}}, false},
      {"first pair counts", {{"fast", 5}, {"slow", 10}, {"fast", 50}}, true},
      {"only fast", {{"fast", 50}}, true},
      {"not a number", {{"fast", kNaN}, {"slow", 10}}, false},
      {"macd ordered", {{"macdFast", 12}, {"macdSlow", 26}}, true},
      {"macd reversed", {{"macdfast", 26}, {"MACDSLOW", 12}}, false},
      {"both rules", {{"fast", 5}, {"slow", 10}, {"macdFast", 30}, {"macdSlow", 26}}, false},
      {"thresholds take no part", {{"rsiLowerThreshold", 70}, {"rsiUpperThreshold", 30}}, true},
      {"empty", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid_combo(c.params), c.valid);
  }
}

// Every cartesian combination in lexicographic order (last dimension fastest),
// by plain odometer, independent of the code under test.
std::vector<ParamAssignment> all_combinations(const std::vector<SweepDimension>& dims) {
  std::vector<ParamAssignment> out;
  for (const auto& dim : dims)
    if (dim.values.empty()) return out;
  // With no dimensions the index list is empty, and the loop emits one empty assignment before
  // returning. The count of 1 for an empty grid matches this.
  std::vector<std::size_t> idx(dims.size(), 0);
  while (true) {
    ParamAssignment a;
    for (std::size_t d = 0; d < dims.size(); ++d)
      a.emplace_back(dims[d].name, dims[d].values[idx[d]]);
    out.push_back(a);
    // Advances the last index and carries leftwards. With sizes 3 and 2, (0,1) wraps to (1,0);
    // after (2,1) both indexes wrap, d reaches 0 and the walk ends.
    std::size_t d = dims.size();
    while (d > 0 && ++idx[d - 1] == dims[d - 1].values.size()) idx[--d] = 0;
    if (d == 0) return out;
  }
}

// Names are drawn with replacement, so grids contain repeated names and pairs with one half
// missing. Five dimensions of five values bound a grid at 3,125 combinations, small enough for
// brute force.
std::vector<SweepDimension> random_grid(std::mt19937& rng) {
  static const char* const kNames[] = {"fast", "slow", "macdFast", "macdSlow", "rsiLength"};
  std::uniform_int_distribution<int> dim_count(0, 5);
  std::uniform_int_distribution<int> name(0, 4);
  std::uniform_int_distribution<int> value_count(0, 4);
  // Gives values from -2 to 12 in steps of 0.5, so negative numbers and rounding ties occur. The
  // 29 possible values exceed the five a dimension can need, so the loop collecting distinct ones
  // can finish.
  std::uniform_int_distribution<int> half_steps(-4, 24);
  std::vector<SweepDimension> dims(dim_count(rng));
  for (auto& dim : dims) {
    dim.name = kNames[name(rng)];
    std::set<double> values;
    // About one dimension in 25 is empty.
    const int n = value_count(rng) == 0 && name(rng) == 0 ? 0 : 1 + value_count(rng);
    while (static_cast<int>(values.size()) < n) values.insert(half_steps(rng) * 0.5);
    dim.values.assign(values.begin(), values.end());
  }
  return dims;
}

TEST(Counting, SmallExample) {
  const std::vector<SweepDimension> dims = {{"fast", {5, 10, 15}}, {"slow", {10, 20}}};
  // 5 pairs with 10 and 20, while 10 and 15 pair only with 20: four of the six combinations.
  EXPECT_EQ(valid_combination_count(dims), std::optional<u128>(4));
  EXPECT_EQ(valid_combination_count(std::vector<SweepDimension>{}), std::optional<u128>(1));
  EXPECT_EQ(valid_combination_count(std::vector<SweepDimension>{{"fast", {}}, {"slow", {1}}}),
            std::optional<u128>(0));
}

TEST(Counting, EqualsBruteForceAndEnumerationOnRandomGrids) {
  // The fixed seed makes a failing trial repeatable with the same standard library; the
  // distributions may map the engine's output differently in another.
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    const std::vector<SweepDimension> dims = random_grid(rng);
    std::vector<ParamAssignment> valid;
    for (const auto& a : all_combinations(dims))
      if (is_valid_combo(a)) valid.push_back(a);
    EXPECT_EQ(valid_combination_count(dims), std::optional<u128>(valid.size()));
    EXPECT_EQ(collect_variant_params(dims, 1000), valid);
    // Half the valid count makes the limit cut the list short, which must leave exactly its first
    // entries.
    const std::size_t limit = valid.size() / 2;
    EXPECT_EQ(collect_variant_params(dims, limit),
              std::vector<ParamAssignment>(valid.begin(), valid.begin() + limit));
  }
}

TEST(Counting, ProductBeyond128BitsHasNoCount) {
  // Each dimension holds 2^15 values and no rule applies to "p" or "q", so the count is the plain
  // product. It has to come from arithmetic, since 2^120 combinations cannot be visited.
  std::vector<double> values(1 << 15);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  std::vector<SweepDimension> dims(8, SweepDimension{"p", values});  // 2^120
  EXPECT_EQ(valid_combination_count(dims), std::optional<u128>(u128{1} << 120));
  dims.push_back({"q", values});  // 2^135
  EXPECT_EQ(valid_combination_count(dims), std::nullopt);
}

TEST(Enumeration, SkipsInvalidSubtreesOfHugeGrids) {
  // About 2^157 combinations; fast 20 against slow 1..20 is invalid for
  // every completion, so a walk that visited leaves would never finish.
  std::vector<SweepDimension> dims = {{"fast", {20, 21}}, {"slow", {}}};
  for (int v = 1; v <= 25; ++v) dims[1].values.push_back(v);
  for (int d = 0; d < 50; ++d) dims.push_back({"x" + std::to_string(d), {0, 1, 2, 3, 4, 5, 6, 7}});
  const auto out = collect_variant_params(dims, 5);
  ASSERT_EQ(out.size(), 5u);
  // The first valid pair is fast 20 with slow 21. Five results are fewer than the last dimension's
  // eight values, so only index 51 moves and index 50 stays 0.
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i][0].second, 20);
    EXPECT_EQ(out[i][1].second, 21);
    EXPECT_EQ(out[i][50].second, 0);
    EXPECT_EQ(out[i][51].second, static_cast<double>(i));
  }
  EXPECT_TRUE(collect_variant_params(dims, 0).empty());
  // No slow value above any fast value: nothing at all.
  dims[1].values = {1, 2, 3};
  // The limit is never reached here, so the walk must rule out all six fast and slow pairs without
  // descending into the other 50 dimensions.
  EXPECT_TRUE(collect_variant_params(dims, 5).empty());
}

BacktestMetrics metrics(double pnl, double drawdown, std::uint64_t trades, double win_rate) {
  BacktestMetrics m;
  m.pnl_pct = pnl;
  m.max_drawdown_pct = drawdown;
  m.trades = trades;
  m.win_rate_pct = win_rate;
  return m;
}

TEST(QualityScore, Examples) {
  struct Case {
    const char* what;
    BacktestMetrics m;
    double benchmark;
    double expected;
  };
  // The rows fit pnl + 0.4 * (pnl - benchmark), plus 5 * min(trades, 15) / 15, minus 1.2 per point
  // of drawdown above 18, plus 0.05 * (win rate - 45), minus 10 below five trades. For the first
  // row the base is 10 + 0.4 * 8 = 13.2. Zero trades gives -10000 even when the other metrics are
  // NaN.
  const Case cases[] = {
      // 13.2 base + 3.333 activity - 2.4 drawdown + 0.25 win = 14.38333
      {"typical", metrics(10, 20, 10, 50), 2, 14.383},
      // -5.4 base + 1 activity - 10 penalty - 0.583335 win = -14.983335
      {"few trades", metrics(-3.5, 12, 3, 33.3333), 1.25, -14.983},
      {"neutral, saturated activity", metrics(0, 0, 15, 45), 0, 5.0},
      {"no trades", metrics(kNaN, kNaN, 0, kNaN), 7, -10000.0},
      // 4/15*5 - 10 and 5/15*5
      {"four trades", metrics(0, 0, 4, 45), 0, -8.667},
      {"five trades", metrics(0, 0, 5, 45), 0, 1.667},
      {"drawdown at the allowance", metrics(0, 18, 15, 45), 0, 5.0},
      {"drawdown half a point over", metrics(0, 18.5, 15, 45), 0, 4.4},
      {"drawdown not a number", metrics(0, kNaN, 15, 45), 0, 5.0},
      {"activity capped", metrics(0, 0, 1000, 45), 0, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exact equality works because the score is rounded to three decimals: 14.38333 must come back
    // as 14.383.
    EXPECT_EQ(strategy_quality_score_v2_for_metrics(c.m, c.benchmark), c.expected);
  }
  // A NaN drawdown merely costs nothing, but a NaN profit or win rate must carry through to the
  // score once there are trades.
  EXPECT_TRUE(std::isnan(strategy_quality_score_v2_for_metrics(metrics(kNaN, 0, 10, 50), 0)));
  EXPECT_TRUE(std::isnan(strategy_quality_score_v2_for_metrics(metrics(1, 0, 10, kNaN), 0)));
}

}  // namespace
}  // namespace lorvic
