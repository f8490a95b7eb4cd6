// The run engine in process: results and failures of summarize_candidates
// for every worker count, the cgroup quota reading, verify's sample and the
// progress line.
#include "run_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "commands.h"
#include "equity_curve.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/metrics_json.h"
#include "lorvic_cuda_engine/selection.h"
#include "progress.h"
#include "shard_commands.h"

namespace {

using lorvic_cli::CandidateBacktester;
using lorvic_cli::CandidateSummary;

// Checks the candidate backtester against a plain reference worked out in the test, then pins the
// helpers around it to literal values. load() turns a script and testdata/bars.csv into a Fixture,
// whose plan, bars and candidates feed a CandidateBacktester. The summary tests compare raw bytes,
// the replay tests canonical JSON text, so a difference in the last bit of a score fails. The data
// paths are relative, so the tests need a working directory that holds testdata.
struct Fixture {
  lorvic_cli::LoadedScript script;
  std::vector<lorvic::Bar> bars;
  std::vector<lorvic::SweepCandidate> candidates;
};

Fixture load(const std::string& script, std::size_t universe) {
  Fixture f;
  auto s = lorvic_cli::load_script(script);
  EXPECT_TRUE(s.has_value());
  f.script = std::move(*s);
  auto bars = lorvic::read_bars_file("testdata/bars.csv");
  EXPECT_TRUE(bars.has_value());
  f.bars = std::move(*bars);
  // The range 0 to universe takes the sweep whole, so a candidate's place in the vector is also
  // its number in the sweep; the failing-candidate test counts on this.
  auto c = lorvic::build_param_sweep_candidate_range(f.script.plan, universe, 0, universe);
  EXPECT_TRUE(c.has_value());
  f.candidates = std::move(*c);
  return f;
}

TEST(SummarizeCandidates, EveryWorkerCountGivesTheSequentialSummaries) {
  for (const char* script : {"testdata/sma_rsi.lvc", "testdata/short_atr.lvc"}) {
    SCOPED_TRACE(script);
    Fixture f = load(script, 37);
    // The reference: one plan and one backtest per candidate, in order.
    std::vector<CandidateSummary> expected;
    // Only the plan changes from one candidate to the next; the bars and the benchmark return are
    // set once for all of them.
    lorvic::BacktestRequest request;
    request.bars = f.bars;
    const double bench = lorvic::benchmark_return_pct(f.bars);
    for (const lorvic::SweepCandidate& c : f.candidates) {
      request.plan = lorvic::apply_sweep_params_to_plan(f.script.plan, c.params);
      auto m = lorvic::run_cpu_reference(request);
      ASSERT_TRUE(m.has_value());
      expected.push_back(
          lorvic_cli::summarize(*m, lorvic::strategy_quality_score_v2_for_metrics(*m, bench)));
    }
    // The reference request sets no fee of its own, so the fee passed here has to agree with that
    // default for the bytes to match.
    CandidateBacktester backtester(f.script.plan, f.bars, 0.0);
    // With 37 candidates, 2, 5 and 16 workers cannot share the work evenly (37 = 7 * 5 + 2), and
    // 64 leaves some with nothing to do. The same backtester serves every count, so state left
    // behind by one call would show in the next.
    for (std::size_t jobs : {1u, 2u, 5u, 16u, 64u}) {
      SCOPED_TRACE(jobs);
      std::size_t ticks = 0, last = 0;
      // The callback writes last and ticks without a lock, so it relies on progress being reported
      // by one thread at a time. The done count may repeat but not fall.
      auto got = lorvic_cli::summarize_candidates(backtester, f.candidates, jobs,
                                                  [&](std::size_t done, std::size_t total) {
                                                    EXPECT_EQ(total, f.candidates.size());
                                                    EXPECT_GE(done, last);
                                                    last = done;
                                                    ++ticks;
                                                  });
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_EQ(got->size(), expected.size());
      for (std::size_t k = 0; k < expected.size(); ++k) {
        // Bit for bit: operator== would call NaN scores different.
        EXPECT_EQ(std::memcmp(&(*got)[k], &expected[k], sizeof(CandidateSummary)), 0) << k;
      }
      // The last report has to be the complete count, even if reports in between were skipped.
      EXPECT_EQ(last, f.candidates.size());
      EXPECT_GE(ticks, 1u);
    }
  }
}

// The run's shared series and every candidate's own give the same full
// metrics (trade log included) and summaries, on every worker copy.
TEST(CandidateBacktester, SharedSeriesEqualPerCandidateSeries) {
  for (const char* script : {"testdata/sma_rsi.lvc", "testdata/short_atr.lvc"}) {
    SCOPED_TRACE(script);
    Fixture f = load(script, 23);
    CandidateBacktester shared(f.script.plan, f.bars, 7.5);
    CandidateBacktester own(f.script.plan, f.bars, 7.5, lorvic_cli::SeriesSharing::kPerCandidate);
    // Taken before any replay and then used in turn with the original, so neither may depend on
    // what the other has run.
    CandidateBacktester shared_copy = shared.worker_copy();
    std::size_t trades = 0;
    for (const lorvic::SweepCandidate& c : f.candidates) {
      SCOPED_TRACE(c.index);
      auto a = shared.replay(c.params);
      auto b = own.replay(c.params);
      auto copy = shared_copy.replay(c.params);
      ASSERT_TRUE(a && b && copy);
      // The per-candidate series is the reference here; the shared one and its worker copy are
      // both held to its text.
      const std::string text = canonical_json::to_text(lorvic::to_json(*b));
      EXPECT_EQ(canonical_json::to_text(lorvic::to_json(*a)), text);
      EXPECT_EQ(canonical_json::to_text(lorvic::to_json(*copy)), text);
      trades += b->trade_log.size();
      auto sa = shared.summary(c.params);
      auto sb = own.summary(c.params);
      ASSERT_TRUE(sa && sb);
      // memcmp reads every byte of the struct, so a new member that brings padding into
      // CandidateSummary could make equal summaries differ.
      EXPECT_EQ(std::memcmp(&*sa, &*sb, sizeof(CandidateSummary)), 0);
    }
    // Without any trade the logs would be equal because they are empty, and the comparison would
    // prove little.
    EXPECT_GT(trades, 0u);
  }
}

TEST(SummarizeCandidates, TheFirstFailingCandidateInOrderIsReported) {
  Fixture f = load("testdata/sma_rsi.lvc", 40);
  f.bars.resize(30);  // too few for any backtest
  CandidateBacktester backtester(f.script.plan, f.bars, 0.0);
  // The span starts at candidate 9, and the expected error says 9, not 0: it names the candidate's
  // own number, not its place in the span. With several workers a later candidate may fail sooner,
  // yet the lowest one must be reported.
  const std::span<const lorvic::SweepCandidate> tail(f.candidates.begin() + 9, f.candidates.end());
  for (std::size_t jobs : {1u, 3u, 8u}) {
    auto got = lorvic_cli::summarize_candidates(backtester, tail, jobs, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "candidate 9 failed: not enough bars: need at least 60, got 30");
  }
  // An empty span succeeds even with these too few bars, since no backtest is started.
  auto none = lorvic_cli::summarize_candidates(backtester, {}, 4, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Processors, CgroupQuotaRoundsUpAndUnlimitedIsNothing) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  // The text is a quota and a period: 150000 / 100000 = 1.5 rounds up to 2, and 50000 / 100000 =
  // 0.5 to 1, so a limit never becomes zero processors. A negative quota, a zero period and empty
  // text count as no limit.
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 2},      {"400000 100000", 4},
      {"50000 100000\n", 1},          {"-1 100000", std::nullopt}, {"", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lorvic_cli::processors_of_cpu_max(c.text), c.want);
  }
  EXPECT_GE(lorvic_cli::usable_processors(), 1u);
  EXPECT_EQ(lorvic_cli::default_jobs(), lorvic_cli::usable_processors());
}

TEST(VerifySample, DistinctSortedWithoutTheBestAndFixedBySeed) {
  const auto a = lorvic_cli::sample_positions(1000, 17, 20, 5);
  EXPECT_EQ(a, lorvic_cli::sample_positions(1000, 17, 20, 5));
  // Seeds 5 and 6 happen to draw different samples; a change to the generator could need another
  // pair.
  EXPECT_NE(a, lorvic_cli::sample_positions(1000, 17, 20, 6));
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(std::set<std::size_t>(a.begin(), a.end()).size(), 20u);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_EQ(std::count(a.begin(), a.end(), 17u), 0);
  // Four positions less the excluded 1 leave three, fewer than the ten asked for, so all of them
  // come back.
  EXPECT_EQ(lorvic_cli::sample_positions(4, 1, 10, 0), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_TRUE(lorvic_cli::sample_positions(0, std::nullopt, 5, 0).empty());
}

TEST(ProgressText, ShowsShareRateElapsedAndTimeLeft) {
  // Nothing done in no time gives no rate, so rate and time left are dashes instead of a division
  // by zero.
  EXPECT_EQ(lorvic_cli::progress_text(0, 200, 0.0),
            "0.0% 0/200 candidates, -/s, 0.0 s elapsed, - left");
  EXPECT_EQ(lorvic_cli::progress_text(50, 200, 2.0),
            "25.0% 50/200 candidates, 25.0/s, 2.0 s elapsed, 6.0 s left");
  EXPECT_EQ(lorvic_cli::progress_text(1, 7201, 1.0),
            "0.0% 1/7201 candidates, 1.0/s, 1.0 s elapsed, 2 h 00 min left");
  // The time left uses the unrounded rate: 70 candidates at 30 / 90 per second take 210 s. The
  // displayed 0.3 would give about 233 s.
  EXPECT_EQ(lorvic_cli::progress_text(30, 100, 90.0),
            "30.0% 30/100 candidates, 0.3/s, 1 min 30 s elapsed, 3 min 30 s left");
}

}  // namespace

namespace {

// Every candidate's full metrics, trade log included, are the same bytes
// when the per-bar observer watches, and the observer sees each bar once.
TEST(ReplayWithObserver, GivesTheSameMetricsAsWithout) {
  for (const char* script :
       {"testdata/sma_rsi.lvc", "testdata/short_atr.lvc", "testdata/signal_exit.lvc"}) {
    SCOPED_TRACE(script);
    Fixture f = load(script, 12);
    for (const double fee : {0.0, 25.0}) {
      CandidateBacktester backtester(f.script.plan, f.bars, fee);
      for (const lorvic::SweepCandidate& c : f.candidates) {
        auto plain = backtester.replay(c.params);
        lorvic_cli::EquityCurve curve;
        auto watched = backtester.replay(c.params, lorvic_cli::collect_into(curve));
        ASSERT_TRUE(plain.has_value() && watched.has_value());
        EXPECT_EQ(canonical_json::to_text(lorvic::to_json(*plain)),
                  canonical_json::to_text(lorvic::to_json(*watched)));
        ASSERT_FALSE(curve.empty());
        for (std::size_t k = 0; k < curve.size(); ++k) {
          // Consecutive indices here and the last bar below together rule out gaps and repeats;
          // the first observed bar may come later than bar 0.
          EXPECT_EQ(curve[k].index, curve.front().index + k);
          EXPECT_EQ(curve[k].close, f.bars[curve[k].index].close);
        }
        EXPECT_EQ(curve.back().index, f.bars.size() - 1);
      }
    }
  }
}

// The analysis of a small curve worked out by hand.
TEST(Analysis, OfAHandMadeCurve) {
  lorvic_cli::EquityCurve curve;
  const double equity[] = {100, 110, 99, 99, 121, 120};
  // The flag is set on bars 1 and 2 only, so exposure is 2 of 6 bars, or 33.3 percent.
  for (std::size_t k = 0; k < 6; ++k) curve.push_back({k, 1.0, k == 1 || k == 2, 0.0, equity[k]});
  lorvic::BacktestMetrics m;
  m.trade_log = {{"long", 0, 1, 1, 1, 10.0, "x"},
                 {"long", 1, 2, 1, 1, -5.0, "x"},
                 {"short", 2, 3, 1, 1, 4.0, "x"}};
  const lorvic_cli::Analysis a = lorvic_cli::analyse(curve, m, 3600.0);
  EXPECT_DOUBLE_EQ(a.exposure_pct, 100.0 / 3.0);
  // Gains of 10 + 4 over a loss of 5; the average below is (10 - 5 + 4) / 3 = 3.
  EXPECT_DOUBLE_EQ(*a.profit_factor, 14.0 / 5.0);
  EXPECT_DOUBLE_EQ(*a.average_trade_pct, 3.0);
  EXPECT_EQ(a.longest_drawdown_bars, 2u);  // 99 and 99 below the 110 peak; 120 is one bar
  // A year counts as 365 days: 31536000 s / 3600 s = 8760 periods.
  EXPECT_DOUBLE_EQ(*a.periods_per_year, 8760.0);
  // Returns 0.1, -0.1, 0, 21/99 - 1... worked out directly.
  std::vector<double> r;
  for (std::size_t k = 1; k < 6; ++k) r.push_back(equity[k] / equity[k - 1] - 1.0);
  double mean = 0, sq = 0, down = 0;
  for (double x : r) mean += x;
  mean /= 5;
  for (double x : r) {
    sq += (x - mean) * (x - mean);
    // Only falls enter this sum, here -0.1 and 120/121 - 1, but it is divided by all five returns
    // below. The Sharpe variance divides by 4, one less than the number of returns.
    if (x < 0) down += x * x;
  }
  EXPECT_DOUBLE_EQ(*a.sharpe, mean / std::sqrt(sq / 4) * std::sqrt(8760.0));
  EXPECT_DOUBLE_EQ(*a.sortino, mean / std::sqrt(down / 5) * std::sqrt(8760.0));
  // No losing trade: no profit factor; no timestamps: per-bar figures.
  m.trade_log.erase(m.trade_log.begin() + 1);
  const lorvic_cli::Analysis b = lorvic_cli::analyse(curve, m, std::nullopt);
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
  // Bridging the unreadable third timestamp gives gaps of 600, 1200 and 600 s, whose median is
  // 600; a mean would give 800.
  EXPECT_EQ(lorvic_cli::bar_interval_seconds(bars), 600.0);
  for (auto& b : bars) b.timestamp.reset();
  EXPECT_FALSE(lorvic_cli::bar_interval_seconds(bars).has_value());
}

}  // namespace
