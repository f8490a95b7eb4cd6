// The run engine in process: results and failures of summarize_candidates
// for every worker count, replays with an observer, the cgroup quota reading.
#include "lorvic_author/run_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "lorvic_author/equity_curve.h"
#include "lorvic_author/script_file.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/metrics_json.h"
#include "lorvic_cuda_engine/selection.h"

namespace {

using lorvic_author::CandidateBacktester;
using lorvic_author::CandidateSummary;

// Runs candidate backtests on small test scripts and checks that worker threads, shared series,
// worker copies and an observer leave the results unchanged to the bit. load builds a Fixture from
// a script and a candidate count; the tests make a CandidateBacktester from its plan and bars and
// feed it the candidates. Expected figures come from run_cpu_reference or from another replay of
// the same candidate. Summaries are compared through bits, full metrics through their canonical
// JSON text. The remaining tests cover the reported failure and the processor count.
struct Fixture {
  lorvic_author::LoadedScript script;
  std::vector<lorvic::Bar> bars;
  std::vector<lorvic::SweepCandidate> candidates;
};

// The bits of a summary's score and metrics: equal bits are equal results,
// where operator== would call NaN scores different.
std::array<std::uint64_t, 7> bits(const CandidateSummary& s) {
  const lorvic::BacktestMetrics& m = s.metrics;
  // Stricter than operator== for zeros too: 0.0 and -0.0 differ here. The trade log is not part of
  // this comparison.
  return {std::bit_cast<std::uint64_t>(s.quality_score),
          std::bit_cast<std::uint64_t>(m.equity_final),
          std::bit_cast<std::uint64_t>(m.pnl_pct),
          std::bit_cast<std::uint64_t>(m.max_drawdown_pct),
          m.trades,
          std::bit_cast<std::uint64_t>(m.win_rate_pct),
          m.bars_processed};
}

Fixture load(const std::string& script, std::size_t universe) {
  Fixture f;
  auto s = lorvic_author::load_script(script);
  EXPECT_TRUE(s.has_value());
  f.script = std::move(*s);
  // The path is relative, so the tests must run from the directory that holds testdata.
  auto bars = lorvic::read_bars_file("testdata/bars.csv");
  EXPECT_TRUE(bars.has_value());
  f.bars = std::move(*bars);
  // Covers the whole universe from 0, so a candidate's position in the list is also its index. The
  // plan must be loaded first.
  auto c = lorvic::build_param_sweep_candidate_range(f.script.plan, universe, 0, universe);
  EXPECT_TRUE(c.has_value());
  f.candidates = std::move(*c);
  return f;
}

TEST(SummarizeCandidates, EveryWorkerCountGivesTheSequentialSummaries) {
  for (const char* script : {"testdata/sma_rsi.lvc", "testdata/short_atr.lvc"}) {
    SCOPED_TRACE(script);
    // 37 is not a multiple of any worker count above 1 used below, so the work never splits
    // evenly.
    Fixture f = load(script, 37);
    // The reference: one plan and one backtest per candidate, in order.
    std::vector<CandidateSummary> expected;
    lorvic::BacktestRequest request;
    request.bars = f.bars;
    const double bench = lorvic::benchmark_return_pct(f.bars);
    for (const lorvic::SweepCandidate& c : f.candidates) {
      // Only the plan changes between candidates; the bars stay in the request.
      request.plan = lorvic::apply_sweep_params_to_plan(f.script.plan, c.params);
      auto m = lorvic::run_cpu_reference(request);
      ASSERT_TRUE(m.has_value());
      expected.push_back(
          lorvic_author::summarize(*m, lorvic::strategy_quality_score_v2_for_metrics(*m, bench)));
    }
    // The last argument is the fee, zero because the reference request sets none. The benchmark is
    // not passed in, so the backtester has to arrive at the same figure for the scores to match.
    CandidateBacktester backtester(f.script.plan, f.bars, 0.0);
    // 64 workers are more than the 37 candidates, so some have nothing to do.
    for (std::size_t jobs : {1u, 2u, 5u, 16u, 64u}) {
      SCOPED_TRACE(jobs);
      std::size_t ticks = 0, last = 0;
      // Progress may skip counts but must not go back. last and ticks are plain variables, so this
      // callback relies on its calls not overlapping.
      auto got = lorvic_author::summarize_candidates(backtester, f.candidates, jobs,
                                                     [&](std::size_t done, std::size_t total) {
                                                       EXPECT_EQ(total, f.candidates.size());
                                                       EXPECT_GE(done, last);
                                                       last = done;
                                                       ++ticks;
                                                     });
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_EQ(got->size(), expected.size());
      for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(bits((*got)[k]), bits(expected[k])) << k;
      }
      // However many calls were made, the final one must report the full total.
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
    // A fee above zero makes trading costs part of the comparison.
    CandidateBacktester shared(f.script.plan, f.bars, 7.5);
    CandidateBacktester own(f.script.plan, f.bars, 7.5,
                            lorvic_author::SeriesSharing::kPerCandidate);
    CandidateBacktester shared_copy = shared.worker_copy();
    std::size_t trades = 0;
    for (const lorvic::SweepCandidate& c : f.candidates) {
      SCOPED_TRACE(c.index);
      auto a = shared.replay(c.params);
      auto b = own.replay(c.params);
      auto copy = shared_copy.replay(c.params);
      ASSERT_TRUE(a && b && copy);
      // The backtester with per-candidate series gives the reference text for both the shared one
      // and its copy.
      const std::string text = canonical_json::to_text(lorvic::to_json(*b));
      EXPECT_EQ(canonical_json::to_text(lorvic::to_json(*a)), text);
      EXPECT_EQ(canonical_json::to_text(lorvic::to_json(*copy)), text);
      trades += b->trade_log.size();
      auto sa = shared.summary(c.params);
      auto sb = own.summary(c.params);
      ASSERT_TRUE(sa && sb);
      EXPECT_EQ(bits(*sa), bits(*sb));
    }
    // Without a single trade the logs would match trivially, so at least one is required.
    EXPECT_GT(trades, 0u);
  }
}

TEST(SummarizeCandidates, TheFirstFailingCandidateInOrderIsReported) {
  Fixture f = load("testdata/sma_rsi.lvc", 40);
  // Every candidate now fails, so the one reported depends purely on order. The candidates were
  // built before the cut.
  f.bars.resize(30);  // too few for any backtest
  CandidateBacktester backtester(f.script.plan, f.bars, 0.0);
  // Starting at 9 shows that the message names the candidate's own index, not its position 0 in
  // the span.
  const std::span<const lorvic::SweepCandidate> tail(f.candidates.begin() + 9, f.candidates.end());
  for (std::size_t jobs : {1u, 3u, 8u}) {
    auto got = lorvic_author::summarize_candidates(backtester, tail, jobs, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "candidate 9 failed: not enough bars: need at least 60, got 30");
  }
  // No candidates means no backtest, so this succeeds even with too few bars.
  auto none = lorvic_author::summarize_candidates(backtester, {}, 4, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Processors, CgroupQuotaRoundsUpAndUnlimitedIsNothing) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  // The text is a quota and a period: 150000 / 100000 is 1.5 and rounds up to 2, and 0.5 becomes
  // 1. The word max, a negative quota, a zero period and empty text all give no limit.
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 2},      {"400000 100000", 4},
      {"50000 100000\n", 1},          {"-1 100000", std::nullopt}, {"", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lorvic_author::processors_of_cpu_max(c.text), c.want);
  }
  // The real count depends on the machine, so only its lower bound can be checked.
  EXPECT_GE(lorvic_author::usable_processors(), 1u);
  EXPECT_EQ(lorvic_author::default_jobs(), lorvic_author::usable_processors());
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
        lorvic_author::EquityCurve curve;
        auto watched = backtester.replay(c.params, lorvic_author::collect_into(curve));
        ASSERT_TRUE(plain.has_value() && watched.has_value());
        EXPECT_EQ(canonical_json::to_text(lorvic::to_json(*plain)),
                  canonical_json::to_text(lorvic::to_json(*watched)));
        // Needed before front() and back() are used on the curve.
        ASSERT_FALSE(curve.empty());
        for (std::size_t k = 0; k < curve.size(); ++k) {
          // The curve may begin after bar 0, but from there it has no gap or repeat: if it starts
          // at 5, entry 3 is bar 8. With the check on the last index below, it runs to the final
          // bar.
          EXPECT_EQ(curve[k].index, curve.front().index + k);
          EXPECT_EQ(curve[k].close, f.bars[curve[k].index].close);
        }
        EXPECT_EQ(curve.back().index, f.bars.size() - 1);
      }
    }
  }
}

}  // namespace
