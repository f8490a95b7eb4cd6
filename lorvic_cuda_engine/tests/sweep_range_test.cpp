// Candidate ordinals, the next valid ordinal, the spread batch, the parallel
// fan-out and the candidate range of a plan.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/sweep.h"

namespace lorvic {
namespace {

// Checks how a grid of parameter values becomes numbered sweep candidates. An ordinal is decoded
// into one value per dimension, combinations that break a fast-below-slow rule are skipped, and a
// batch spreads its picks over the remaining ordinals. Slow, simple versions of the search and the
// batch serve as references on small random grids, while hand-computed values cover grids too
// large to enumerate. Range tests then require that a slice computed on its own equals the same
// slice of the whole batch, which lets separate workers split one universe. Plan-level tests add
// the choice of dimensions and the error messages.
std::vector<SweepDimension> fast_slow(std::vector<double> fast, std::vector<double> slow) {
  return {{"fast", std::move(fast)}, {"slow", std::move(slow)}};
}

// Both ends are included, so range(1, 3) is 1, 2, 3. A low end above the high end gives an empty
// list.
std::vector<double> range(int lo, int hi) {
  std::vector<double> v;
  for (int i = lo; i <= hi; ++i) v.push_back(i);
  return v;
}

// No dimensions give 1, the single empty combination, and a dimension without values gives 0. The
// product is not checked for overflow, so the helper is meant for grids small enough to enumerate.
u128 grid_size(const std::vector<SweepDimension>& dims) {
  u128 t = 1;
  for (const auto& d : dims) t *= d.values.size();
  return t;
}

// Smallest valid ordinal >= start by linear scan.
std::optional<u128> scan_next_valid(const std::vector<SweepDimension>& dims, u128 start) {
  // A start at or past the grid size skips the loop and yields no value, the same answer as when
  // the remaining ordinals are all invalid.
  for (u128 o = start; o < grid_size(dims); ++o)
    if (is_valid_combo(params_for_cartesian_index(dims, o))) return o;
  return std::nullopt;
}

// The batch built without skip map or digit search: each target takes the
// smallest unused valid ordinal at or after it, else the smallest unused one
// before it.
std::vector<ParamAssignment> reference_batch(const std::vector<SweepDimension>& dims,
                                             std::size_t r) {
  const u128 t = grid_size(dims);
  std::vector<u128> valid;
  for (u128 o = 0; o < t; ++o)
    if (is_valid_combo(params_for_cartesian_index(dims, o))) valid.push_back(o);
  std::vector<ParamAssignment> out;
  if (r == 0 || valid.empty()) return out;
  // A request for at least as many as exist returns all valid combinations in ordinal order, so
  // the result can be shorter than r.
  if (r >= valid.size()) {
    for (u128 o : valid) out.push_back(params_for_cartesian_index(dims, o));
    return out;
  }
  std::set<u128> unused(valid.begin(), valid.end());
  // Dividing by r - 1 puts the first target at 0 and the last at t - 1. The lower limit of 1
  // avoids a division by zero when r is 1.
  const std::size_t d = std::max<std::size_t>(r - 1, 1);
  for (std::size_t k = 0; k < r; ++k) {
    // Adding d / 2 rounds to the nearest ordinal. With t = 10 and r = 6, d is 5 and (9k + 2) / 5
    // gives 0, 2, 4, 5, 7, 9.
    const u128 target = r == 1 ? 0 : (k * (t - 1) + d / 2) / d;  // small grids only
    auto it = unused.lower_bound(target);
    // Nothing unused is left at or above the target, so the smallest unused ordinal is taken. The
    // set cannot be empty here, because r is below the number of valid ordinals and one is erased
    // per step.
    if (it == unused.end()) it = unused.begin();
    out.push_back(params_for_cartesian_index(dims, *it));
    unused.erase(it);
  }
  return out;
}

TEST(Ordinals, MixedRadixWithLastDimensionFastest) {
  const auto dims = fast_slow({5, 10}, {10, 20});
  const ParamAssignment expected[] = {
      {{"fast", 5}, {"slow", 10}},
      {{"fast", 5}, {"slow", 20}},
      {{"fast", 10}, {"slow", 10}},
      {{"fast", 10}, {"slow", 20}},
  };
  // With two values of slow, ordinal 2 splits into 1 * 2 + 0: the second fast value, 10, with the
  // first slow value, 10. Decoding does not apply the rule, so this invalid pair is still
  // returned.
  for (u128 o = 0; o < 4; ++o) EXPECT_EQ(params_for_cartesian_index(dims, o), expected[o]);
  EXPECT_TRUE(params_for_cartesian_index(std::vector<SweepDimension>{}, 0).empty());

  struct Case {
    u128 start;
    std::optional<u128> next;
  };
  // Ordinal 2 is the pair (10, 10), which fails because fast must be below slow, so the search
  // moves on to 3. Starts of 4 and 99 lie past the four combinations.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, std::nullopt}, {99, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.start));
    EXPECT_EQ(next_valid_cartesian_index_at_or_after(dims, c.start), c.next);
  }
}

TEST(Ordinals, NextValidWithoutRulesOrDimensions) {
  // Neither name takes part in a rule, so all six combinations are valid and each start below 6 is
  // its own answer.
  const std::vector<SweepDimension> dims = {{"rsiLength", {1, 2, 3}}, {"bbLength", {4, 5}}};
  for (u128 s = 0; s < 6; ++s) EXPECT_EQ(next_valid_cartesian_index_at_or_after(dims, s), s);
  EXPECT_EQ(next_valid_cartesian_index_at_or_after(dims, 6), std::nullopt);
  const std::vector<SweepDimension> none;
  // A grid without dimensions has one combination, the empty one at ordinal 0, so start 0 succeeds
  // and start 1 does not.
  EXPECT_EQ(next_valid_cartesian_index_at_or_after(none, 0), std::optional<u128>(0));
  EXPECT_EQ(next_valid_cartesian_index_at_or_after(none, 1), std::nullopt);
  // One dimension without values leaves no combination at all, even though the other has a value.
  const std::vector<SweepDimension> empty_dim = {{"fast", {}}, {"slow", {1}}};
  EXPECT_EQ(next_valid_cartesian_index_at_or_after(empty_dim, 0), std::nullopt);
  std::vector<SweepDimension> huge(130, SweepDimension{"p", {0, 1}});  // 2^130 overflows
  EXPECT_EQ(next_valid_cartesian_index_at_or_after(huge, 0), std::nullopt);
}

// Grids have one to five dimensions of one to five values, at most 3125 combinations, which keeps
// a full scan cheap. The caller owns the generator, so a fixed seed repeats the same sequence of
// grids.
std::vector<SweepDimension> random_rule_grid(std::mt19937& rng) {
  static const char* const kNames[] = {"fast", "slow", "macdFast", "macdSlow", "x"};
  std::uniform_int_distribution<int> dim_count(1, 5);
  std::uniform_int_distribution<int> pick(0, 4);
  std::uniform_int_distribution<int> value_count(1, 5);
  std::uniform_int_distribution<int> half_steps(0, 30);
  std::vector<SweepDimension> dims(dim_count(rng));
  for (auto& dim : dims) {
    // Names are drawn independently, so a name can occur twice, a rule can lack its partner, and
    // the slow side can come before the fast side. "x" belongs to no rule.
    dim.name = kNames[pick(rng)];
    // The set keeps values distinct and ascending. At most 5 of the 31 possible half steps from 0
    // to 15 are needed, so the filling loop can finish.
    std::set<double> values;
    const int n = value_count(rng);
    while (static_cast<int>(values.size()) < n) values.insert(half_steps(rng) * 0.5);
    dim.values.assign(values.begin(), values.end());
  }
  return dims;
}

TEST(Ordinals, NextValidEqualsLinearScanOnRandomGrids) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const auto dims = random_rule_grid(rng);
    // The upper limit is included on purpose: a start equal to the grid size must report that
    // nothing follows.
    for (u128 s = 0; s <= grid_size(dims); ++s)
      ASSERT_EQ(next_valid_cartesian_index_at_or_after(dims, s), scan_next_valid(dims, s))
          << "start " << static_cast<int>(s);
  }
}

// Unwraps the result for the tests below. A failure is recorded with its message and an empty
// batch is returned, so the caller carries on to its own comparison and does not read a missing
// value.
std::vector<ParamAssignment> batch(const std::vector<SweepDimension>& dims, std::size_t r,
                                   std::size_t workers = 0) {
  auto out = build_unique_variant_param_batch(dims, r, workers);
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return out.value_or(std::vector<ParamAssignment>{});
}

TEST(Batch, HandDerivedSelections) {
  struct Case {
    const char* what;
    std::vector<SweepDimension> dims;
    std::size_t requested;
    // The pairs stand in selection order, which is not sorted: after a wrap-around a lower ordinal
    // can follow a higher one, as (1, 3) follows (3, 4) in the last row.
    std::vector<std::pair<double, double>> expected;  // (fast, slow)
  };
  // The two rows about "all" share a grid with four valid pairs out of six; (10, 10) and (15, 10)
  // are dropped. Asking for 4 or for 9 therefore gives the same list.
  const Case cases[] = {
      // Target 0 is (1, 1), invalid; the first valid combination is (1, 2).
      {"one", fast_slow(range(1, 3), range(1, 4)), 1, {{1, 2}}},
      {"at least all", fast_slow({5, 10, 15}, {10, 20}), 4, {{5, 10}, {5, 20}, {10, 20}, {15, 20}}},
      {"more than all",
       fast_slow({5, 10, 15}, {10, 20}),
       9,
       {{5, 10}, {5, 20}, {10, 20}, {15, 20}}},
      // T = 10, valid ordinals 1 2 3 4 7 8 9; targets 0 2 4 5 7 9 find 1 2 4 7 7 9:
      // the second 7 probes forward to 8.
      {"collision probes forward",
       fast_slow({1, 2}, range(1, 5)),
       6,
       {{1, 2}, {1, 3}, {1, 5}, {2, 3}, {2, 4}, {2, 5}}},
      // T = 12, valid ordinals 1 2 3 6 7 11; targets 0 3 6 8 11 find 1 3 6 11 11:
      // the second 11 has nothing above it and wraps around to 2.
      {"collision wraps around",
       fast_slow(range(1, 3), range(1, 4)),
       5,
       {{1, 2}, {1, 4}, {2, 3}, {3, 4}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ParamAssignment> expected;
    for (auto [f, s] : c.expected) expected.push_back({{"fast", f}, {"slow", s}});
    EXPECT_EQ(batch(c.dims, c.requested), expected);
  }
  EXPECT_TRUE(batch(fast_slow({5}, {10}), 0).empty());
  // With fast 20 and slow 10 no combination is valid. The batch is then empty but not an error.
  EXPECT_TRUE(batch(fast_slow({20}, {10}), 3).empty());
}

TEST(Batch, MatchesSimpleReferenceOnRandomGrids) {
  std::mt19937 rng(4242);
  // Requests from 0 to 40 against these small grids cover the empty request, the spread selection
  // and the case where the request exceeds the valid combinations.
  std::uniform_int_distribution<int> requested(0, 40);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    auto dims = random_rule_grid(rng);
    // "y" has no rule and turns fastest, so a valid choice of the other values becomes a run of
    // one to six neighbouring valid ordinals.
    dims.push_back({"y", range(0, static_cast<int>(rng() % 6))});
    const std::size_t r = requested(rng);
    ASSERT_EQ(batch(dims, r), reference_batch(dims, r)) << "requested " << r;
  }
}

TEST(Batch, TargetsStayExactBeyond128BitProducts) {
  // T = 2^127 with no rules, so every target is selected as it is. With
  // R = 5 the targets are floor((k (2^127 - 1) + 2) / 4): 0, 2^125, 2^126,
  // 3 * 2^125 - 1 and 2^127 - 1, while k (T - 1) itself overflows for k >= 3.
  std::vector<SweepDimension> dims;
  for (int i = 0; i < 127; ++i) dims.push_back({"p" + std::to_string(i), {0, 1}});
  const auto out = batch(dims, 5);
  ASSERT_EQ(out.size(), 5u);
  // The first dimension is the most significant digit, so writing the values in order spells the
  // ordinal in binary.
  const auto bits = [](const ParamAssignment& a) {
    std::string s;
    for (const auto& [name, v] : a) s.push_back(v == 1 ? '1' : '0');
    return s;
  };
  EXPECT_EQ(bits(out[0]), std::string(127, '0'));
  EXPECT_EQ(bits(out[1]), "01" + std::string(125, '0'));
  EXPECT_EQ(bits(out[2]), "1" + std::string(126, '0'));
  // 3 * 2^125 - 1 equals 2^126 + (2^125 - 1): a leading 1, a 0, then 125 ones.
  EXPECT_EQ(bits(out[3]), "10" + std::string(125, '1'));
  EXPECT_EQ(bits(out[4]), std::string(127, '1'));
}

TEST(Batch, OverflowingGridTakesTheFirstValidInOrder) {
  std::vector<SweepDimension> dims(130, SweepDimension{"p", {0, 1}});
  // The rule dimensions go in front, which makes them the slowest digits. The pair (10, 10) is
  // invalid together with all that follows from it, so the first valid block starts at slow 15.
  dims.insert(dims.begin(), {{"fast", {10, 20}}, {"slow", {10, 15}}});
  const auto out = batch(dims, 3);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i][0].second, 10);
    EXPECT_EQ(out[i][1].second, 15);
    // Results 0, 1 and 2 count 00, 01, 10 in the last two binary digits, at indexes 130 and 131.
    // The grid size does not fit in 128 bits, so the picks are consecutive and not spread out.
    EXPECT_EQ(out[i][130].second, i >= 2 ? 1 : 0);
    EXPECT_EQ(out[i][131].second, i % 2);
  }
}

TEST(Batch, SameWithOneWorkerAndWithMany) {
  // The unruled rsiLength sits between the two ruled dimensions, so validity depends on digits
  // that are not neighbours. There are 2970 valid pairs times 39 lengths, 115830 in all, above the
  // largest request.
  const std::vector<SweepDimension> dims = {
      {"fast", range(1, 60)}, {"rsiLength", range(2, 40)}, {"slow", range(1, 80)}};
  for (std::size_t r : {4096u, 5000u, 20011u}) {
    SCOPED_TRACE(r);
    const auto one = batch(dims, r, 1);
    ASSERT_EQ(one.size(), r);
    // Full equality includes the order: how the work is split must not change which candidate gets
    // which index.
    EXPECT_EQ(batch(dims, r, 3), one);
    EXPECT_EQ(batch(dims, r, 16), one);
    EXPECT_EQ(batch(dims, r), one);
  }
  // Agreement between worker counts alone would not show that the selection is right, so one size
  // is also compared with the simple reference.
  EXPECT_EQ(batch(dims, 5000, 1), reference_batch(dims, 5000));
}

// Every range of the universe, computed on its own, is the same slice of the
// whole batch; a universe the batch cannot fill fails with its size.
void expect_ranges_slice_the_batch(const std::vector<SweepDimension>& dims, std::size_t universe,
                                   std::size_t workers = 0) {
  // The whole batch is built once and serves as the expected value for the slices taken from it.
  const auto whole = batch(dims, universe, workers);
  for (std::size_t start = 0; start < universe; ++start) {
    for (std::size_t end = start + 1; end <= universe; ++end) {
      const auto range = sweep_candidate_range(dims, universe, start, end, workers);
      // A short batch makes all slices fail, even one that lies within the candidates that do
      // exist. Otherwise one worker could succeed on a universe that another cannot complete.
      if (whole.size() != universe) {
        ASSERT_FALSE(range.has_value());
        ASSERT_EQ(range.error().text(), "candidate universe materialized " +
                                            std::to_string(whole.size()) + " of " +
                                            std::to_string(universe) + " declared candidates");
        continue;
      }
      ASSERT_TRUE(range.has_value()) << range.error().to_string();
      ASSERT_EQ(range->size(), end - start);
      for (std::size_t i = 0; i < range->size(); ++i) {
        // The index is the position in the universe, not in the slice, so results from separate
        // ranges can be joined.
        ASSERT_EQ((*range)[i].index, start + i);
        ASSERT_EQ((*range)[i].params, whole[start + i]) << start << ":" << end;
      }
    }
  }
}

TEST(RangeOfDimensions, EverySliceOfTheBatchOnRandomGrids) {
  std::mt19937 rng(2024);
  // Trying all slices costs universe * (universe + 1) / 2 calls, at most 300 here for a universe
  // of 24.
  std::uniform_int_distribution<int> universe(1, 24);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    auto dims = random_rule_grid(rng);
    // Half of the trials add an unruled fastest dimension; the others leave the random names in
    // charge of the last digit.
    if (trial % 2 == 0) dims.push_back({"y", range(0, static_cast<int>(rng() % 4))});
    expect_ranges_slice_the_batch(dims, universe(rng));
  }
}

TEST(RangeOfDimensions, CollisionsAndWrapAroundSlices) {
  // Targets collide and the climb runs dry (see HandDerivedSelections): the
  // slices after the wrap-around take the ordinals the climb left behind.
  expect_ranges_slice_the_batch(fast_slow(range(1, 3), range(1, 4)), 5);
  // 45 of the 100 pairs are valid and 40 are requested, so many targets land on invalid or already
  // used ordinals.
  expect_ranges_slice_the_batch(fast_slow(range(1, 10), range(1, 10)), 40);
  expect_ranges_slice_the_batch(fast_slow({1, 2}, range(1, 5)), 6);
  // Both rules, the second pair declared in reverse dimension order.
  const std::vector<SweepDimension> both = {{"macdSlow", range(1, 6)},
                                            {"fast", range(1, 4)},
                                            {"macdFast", range(2, 7)},
                                            {"slow", range(2, 5)}};
  // Each rule admits 10 of its 24 pairs, which leaves 100 valid combinations of 576. The universe
  // of 37 can be filled, and all 703 slices are compared.
  expect_ranges_slice_the_batch(both, 37);
}

TEST(RangeOfDimensions, LargeUniverseSlicesWithManyWorkers) {
  // Beyond one block of targets, with and without rules.
  const std::vector<SweepDimension> ruled = {
      {"fast", range(1, 60)}, {"rsiLength", range(2, 40)}, {"slow", range(1, 80)}};
  const std::vector<SweepDimension> free = {{"rsiLength", range(1, 700)},
                                            {"bbLength", range(1, 300)}};
  for (const auto* dims : {&ruled, &free}) {
    const std::size_t universe = 100'001;  // of 115830 valid with the rule
    // The one-worker batch is the reference for both the one-worker and the five-worker slices.
    const auto whole = batch(*dims, universe, 1);
    ASSERT_EQ(whole.size(), universe);
    struct Slice {
      std::size_t start, end;
    };
    // The slices cover the start, a stretch across 65536 and the very end. Errors in work carried
    // from one part of the universe to the next would show in the later two.
    for (Slice s : {Slice{0, 3}, Slice{65'530, 65'542}, Slice{universe - 4, universe}}) {
      for (std::size_t workers : {1u, 5u}) {
        const auto range = sweep_candidate_range(*dims, universe, s.start, s.end, workers);
        ASSERT_TRUE(range.has_value());
        ASSERT_EQ(range->size(), s.end - s.start);
        for (std::size_t i = 0; i < range->size(); ++i)
          EXPECT_EQ((*range)[i].params, whole[s.start + i]) << s.start + i;
      }
    }
  }
}

TEST(RangeOfDimensions, GridsBeyond128BitsTakeLexicographicRanks) {
  // 2^128 combinations without rules: rank r is ordinal r, so the last two
  // candidates of a ten-million universe are the binary digits of r.
  std::vector<SweepDimension> binary;
  // The 128 two-valued dimensions give exactly 2^128 combinations, one more than an unsigned
  // 128-bit count can hold. The values 2 and 3 stand for the binary digits 0 and 1.
  for (int i = 0; i < 128; ++i) binary.push_back({"p" + std::to_string(i), {2, 3}});
  const std::size_t universe = 10'000'000;
  const auto first = sweep_candidate_range(binary, universe, 0, 2);
  ASSERT_TRUE(first.has_value());
  // On such a grid the picks are the first valid ones in order, so a batch of 2 and a universe of
  // ten million begin with the same candidates.
  EXPECT_EQ((*first)[0].params, batch(binary, 2)[0]);
  EXPECT_EQ((*first)[1].params, batch(binary, 2)[1]);
  const auto last = sweep_candidate_range(binary, universe, universe - 2, universe);
  ASSERT_TRUE(last.has_value());
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t rank = universe - 2 + i;
    EXPECT_EQ((*last)[i].index, rank);
    // Bit 0 belongs to the last dimension, index 127. The test bit < 64 comes first because
    // shifting a 64-bit rank by 64 or more is undefined; the dimensions above that hold the digit
    // 0, value 2.
    for (int bit = 0; bit < 128; ++bit)
      EXPECT_EQ((*last)[i].params[127 - bit].second, bit < 64 && ((rank >> bit) & 1) != 0 ? 3 : 2);
  }

  // With both rules the ranks skip the invalid combinations exactly as the
  // enumeration does.
  std::vector<SweepDimension> ruled(126, SweepDimension{"p", {0, 1}});
  ruled.insert(ruled.begin() + 3, {{"fast", range(1, 5)}, {"slow", range(1, 6)}});
  // The second rule sits just before the last two binary digits. Its 8 pairs include 5 valid ones,
  // so a run of 32 ordinals holds 20 valid candidates, and a universe of 30 must carry into the
  // next higher digit.
  ruled.insert(ruled.end() - 2, {{"macdSlow", {3, 4}}, {"macdFast", range(1, 4)}});
  expect_ranges_slice_the_batch(ruled, 30);

  // So few valid combinations that a universe beyond 128 bits cannot be
  // filled: each rule admits one pair of about 10^10, leaving 2^62 of about
  // 2^62 * 10^20 combinations. A message with the count, not an endless walk.
  std::vector<SweepDimension> scarce(62, SweepDimension{"p", {0, 1}});
  std::vector<double> below;  // -100000 .. -1, then 2: only 1 < 2 holds
  for (int v = -100'000; v <= -1; ++v) below.push_back(v);
  below.push_back(2);
  scarce.push_back({"fast", range(1, 100'000)});
  scarce.push_back({"slow", below});
  scarce.push_back({"macdFast", range(1, 100'000)});
  scarce.push_back({"macdSlow", below});
  // The request is for two candidates, yet the whole universe has to be proved fillable first.
  // 10^19 still fits in an unsigned 64-bit size.
  const auto out = sweep_candidate_range(scarce, 10'000'000'000'000'000'000u, 0, 2);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(),
            "candidate universe materialized 4611686018427387904 of 10000000000000000000 "
            "declared candidates");
}

TEST(ParallelMap, ResultsInIndexOrderForAnyWorkerCount) {
  const std::function<std::size_t(std::size_t)> square = [](std::size_t i) { return i * i; };
  // The counts include no items, one item, both sides of 4096 and a larger count that does not
  // divide evenly.
  for (std::size_t n : {0u, 1u, 4095u, 4096u, 10007u}) {
    std::vector<std::size_t> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = i * i;
    // 64 workers exceed the smallest item counts, so some may have nothing to do. 0 is accepted as
    // well and must give the same result.
    for (std::size_t workers : {0u, 1u, 2u, 3u, 7u, 64u}) {
      SCOPED_TRACE(std::to_string(n) + " items, " + std::to_string(workers) + " workers");
      const auto out = parallel_map_ordinals(n, square, workers);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, expected);
    }
  }
}

TEST(ParallelMap, ThrowingWorkerBecomesAnError) {
  const std::function<int(std::size_t)> fails_late = [](std::size_t i) {
    // The failure comes late, at item 9000 of 10000, after many results exist. They must be
    // dropped in favour of the error.
    if (i == 9000) throw std::runtime_error("boom");
    return static_cast<int>(i);
  };
  // An exception that leaves a thread's function ends a C++ program, so with several workers it
  // has to be caught and handed back. One worker must report the same error.
  for (std::size_t workers : {1u, 4u}) {
    const auto out = parallel_map_ordinals(10000, fails_late, workers);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), EngineError::Kind::kSweepWorker);
    EXPECT_EQ(out.error().to_string(), "sweep worker failed: boom");
  }
}

// The default is set to the minimum and the integer flag is on, so int_param("rsiLength", 1, 2)
// offers the values 1 and 2.
ParamSpec int_param(std::string name, double min, double max) {
  return {std::move(name), min, max, min, true};
}

TEST(CandidateRange, DimensionsInCanonicalOrderThenBoundNames) {
  LorvicPlan plan;
  plan.params = {int_param("slow", 20, 22),  int_param("rsi_period", 5, 6),
                 int_param("Fast_MA", 5, 6), int_param("fast", 1, 9),  // second fast: ignored
                 int_param("band", 1, 2),    int_param("unused", 1, 2),
                 int_param("level", 3, 3)};
  plan.source_bindings = SourceBindings{};
  // The order here is the reverse of the declarations, yet "band" comes out before "level": bound
  // names follow the plan's parameter order. "Unused" differs from "unused" in case and so does
  // not make it a dimension.
  plan.source_bindings->bound_params = {"level", "band", "Unused"};
  const auto dims = build_sweep_dimensions(plan);
  ASSERT_TRUE(dims.has_value());
  std::vector<std::string> names;
  for (const auto& d : *dims) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fast", "slow", "rsiLength", "band", "level"}));
  // "Fast_MA" is declared first and resolves to fast, so its 5 to 6 is used and the later 1 to 9
  // is not.
  EXPECT_EQ((*dims)[0].values, (std::vector<double>{5, 6}));
  // Equal bounds still form a dimension, with a single value.
  EXPECT_EQ((*dims)[4].values, (std::vector<double>{3}));
}

LorvicPlan grid_plan() {
  // fast 1..10 against slow 1..12 has 11 + 10 + ... + 2 = 65 valid pairs; with
  // rsiLength 1..2 that is 130 valid combinations of 240.
  LorvicPlan plan;
  plan.params = {int_param("fast", 1, 10), int_param("slow", 1, 12), int_param("rsiLength", 1, 2)};
  return plan;
}

TEST(CandidateRange, SlicesOfTheSameUniverse) {
  const LorvicPlan plan = grid_plan();
  const auto dims = build_sweep_dimensions(plan);
  ASSERT_TRUE(dims.has_value());
  // The batch over the plan's own dimensions gives the expected candidates, so the plan-level call
  // must add nothing but the slicing and the indexes.
  const auto universe = batch(*dims, 100);
  ASSERT_EQ(universe.size(), 100u);

  // A one-candidate slice at the very end: start 99 with the exclusive end 100.
  const auto last = build_param_sweep_candidate_range(plan, 100, 99, 100);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].index, 99u);
  EXPECT_EQ((*last)[0].params, universe[99]);

  const auto middle = build_param_sweep_candidate_range(plan, 100, 34, 67);
  ASSERT_TRUE(middle.has_value());
  ASSERT_EQ(middle->size(), 33u);
  for (std::size_t i = 0; i < middle->size(); ++i) {
    EXPECT_EQ((*middle)[i].index, 34 + i);
    EXPECT_EQ((*middle)[i].params, universe[34 + i]);
  }
}

TEST(CandidateRange, Failures) {
  LorvicPlan sixty;
  sixty.params = {int_param("rsiLength", 1, 60)};
  LorvicPlan unresolvable;
  // "zeta" has no canonical name and no binding, so the plan has a parameter but no dimension.
  unresolvable.params = {int_param("zeta", 1, 60)};
  LorvicPlan no_interval;
  // NaN bounds describe no interval, so no value list can be built; the name itself is a known
  // one.
  no_interval.params = {{"rsiThreshold", std::nan(""), std::nan(""), 30, false}};
  struct Case {
    const char* what;
    LorvicPlan plan;
    // A range is accepted when start < end and end <= universe. The first four rows each break
    // this, including the universe of 0, where no range can fit.
    std::size_t universe, start, end;
    std::string message;  // empty: some message naming the parameter
  };
  const Case cases[] = {
      {"empty range", grid_plan(), 100, 0, 0,
       "candidate range is outside the declared sweep universe"},
      {"reversed range", grid_plan(), 100, 50, 40,
       "candidate range is outside the declared sweep universe"},
      {"end past universe", grid_plan(), 100, 0, 101,
       "candidate range is outside the declared sweep universe"},
      {"empty universe", grid_plan(), 0, 0, 0,
       "candidate range is outside the declared sweep universe"},
      {"no dimension", unresolvable, 100, 0, 34,
       "candidate range requires at least one sweep parameter"},
      {"no parameters", LorvicPlan{}, 100, 0, 34,
       "candidate range requires at least one sweep parameter"},
      {"too few combinations", sixty, 100, 0, 34,
       "candidate universe materialized 60 of 100 declared candidates"},
      {"value list failure", no_interval, 100, 0, 34, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = build_param_sweep_candidate_range(c.plan, c.universe, c.start, c.end);
    ASSERT_FALSE(out.has_value());
    // Failures from the range check, the dimensions and the candidate count share one error kind,
    // so the message is what tells them apart.
    EXPECT_EQ(out.error().kind(), EngineError::Kind::kParse);
    if (c.message.empty()) {
      EXPECT_NE(out.error().text().find("rsiThreshold"), std::string::npos);
    } else {
      EXPECT_EQ(out.error().text(), c.message);
    }
  }
}

}  // namespace
}  // namespace lorvic
