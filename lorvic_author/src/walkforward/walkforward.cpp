/*
 * Walks one bar series forward: it cuts the bars into folds, picks the best candidate on a fold's
 * in-sample bars, backtests it on the test window that follows, and joins the windows' returns
 * into one curve. run_walkforward_command drives this. Choosing and testing are separate steps,
 * sweep_in_sample and finish_fold, so a caller can put its own choice between them; run_fold is
 * the plain pairing. The InSampleSweep carries the backtester and records from the first step to
 * the second. stitch has to run after the last fold, since the document reads the joined figures.
 */
#include "lorvic_author/walkforward.h"

#include <memory>
#include <utility>

#include "canonical_json/digest.h"
#include "lorvic_author/equity_curve.h"
#include "lorvic_author/out_of_sample.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_author/script_file.h"
#include "lorvic_author/script_reading.h"
#include "lorvic_author/walkforward_document.h"
#include "lorvic_cuda_engine/numbers.h"

namespace lorvic_author {
namespace {

// The range is half-open, start included and end not, and must lie within `bars`: nothing here
// checks it. The result owns its bars, so it can be moved on.
std::vector<lorvic::Bar> slice(std::span<const lorvic::Bar> bars, const IndexRange& range) {
  return {bars.begin() + static_cast<std::ptrdiff_t>(range.start),
          bars.begin() + static_cast<std::ptrdiff_t>(range.end)};
}

std::expected<std::size_t, std::string> length_option(const char* option,
                                                      const std::optional<std::string>& text) {
  // An absent option is an error here, so a caller with an optional length, such as --step, must
  // test for it first.
  if (!text) return std::unexpected(std::string(option) + " is required");
  auto n = unsigned_option(option, *text);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::size_t>(*n);
}

}  // namespace

// The first test window starts right after the first `train` bars and later ones move on by
// `step`. If the shape passes the minimums, 1000 bars with train 500, test 100 and step 150 give
// test windows at 500, 650 and 800; one at 950 would end at 1050, so it is dropped rather than
// shortened.
std::expected<std::vector<Fold>, std::string> walkforward_folds(std::size_t bars,
                                                                const FoldShape& shape) {
  // A test window is backtested together with the warm-up bars before it, so the window and the
  // warm-up together must reach the backtest minimum.
  constexpr std::size_t kLeastTest = kMinimumBacktestBars - kHoldoutWarmupBars;
  if (shape.train < kMinimumBacktestBars) {
    return std::unexpected("--train " + std::to_string(shape.train) +
                           ": a fold chooses on at least " + std::to_string(kMinimumBacktestBars) +
                           " bars (a backtest needs that many)");
  }
  if (shape.test < kLeastTest) {
    return std::unexpected("--test " + std::to_string(shape.test) + ": a fold tests at least " +
                           std::to_string(kLeastTest) + " bars (its backtest reads " +
                           std::to_string(kHoldoutWarmupBars) +
                           " warm-up bars before them and needs " +
                           std::to_string(kMinimumBacktestBars) + ")");
  }
  // A step equal to the test length makes the windows touch; a larger one leaves bars between them
  // that no fold tests.
  if (shape.step < shape.test) {
    return std::unexpected("--step " + std::to_string(shape.step) + " is below --test " +
                           std::to_string(shape.test) +
                           ": the test windows would overlap and the stitched curve would count "
                           "their bars twice");
  }
  // Past this check the loop below runs at least once, so a successful result holds one fold or
  // more.
  if (bars < shape.train + shape.test) {
    return std::unexpected(
        "too few bars for a fold: " + std::to_string(bars) +
        " bars, a fold needs --train + --test = " + std::to_string(shape.train + shape.test));
  }
  std::vector<Fold> folds;
  for (std::size_t start = shape.train; start + shape.test <= bars; start += shape.step) {
    Fold f;
    f.number = folds.size();
    // Anchored folds keep their start at bar 0 and grow; the others slide at a fixed length. For
    // the window at 650 with train 500 that is [0, 650) against [150, 650).
    f.in_sample = {shape.anchored ? 0 : start - shape.train, start};
    f.test = {start, start + shape.test};
    folds.push_back(f);
  }
  return folds;
}

// Fills the out-of-sample half of `fold` from its `fold` and `chosen` members, which the caller
// must set first. The chosen candidate is run twice over the same bars: backtest_holdout gives the
// figures for the window, and a replay gives the equity curve and the trades.
std::expected<void, std::string> test_fold(const lorvic::LorvicPlan& plan,
                                           std::span<const lorvic::Bar> bars, double fee_bps,
                                           FoldResult& fold) {
  // Both are reset first because a fold without a choice returns early and must leave no trades
  // behind.
  fold.stitched_returns.clear();
  fold.out_trades = {};
  const std::size_t bars_tested = fold.fold.test.end - fold.fold.test.start;
  // The zeros keep the window's length in the joined curve, so idle folds still count as bars when
  // a per-bar figure is taken.
  if (!fold.chosen) {
    // Nothing chosen: the stitched curve stays in cash over the window.
    fold.stitched_returns.assign(bars_tested, 0.0);
    fold.out_summary = {};
    fold.out_statistics = {};
    fold.out_benchmark_return_pct = 0.0;
    return {};
  }
  std::vector<lorvic::Bar> read = slice(bars, holdout_read_range(fold.fold.test));
  // Built before `read` is moved into backtest_holdout; after that move the vector can no longer
  // be used here.
  CandidateBacktester backtester(plan, read, fee_bps);
  // The holdout's own backtest of one candidate: its metrics and statistics.
  const RunRecord records[] = {*fold.chosen};
  auto held =
      backtest_holdout(plan, std::move(read), fold.fold.test, {}, fee_bps, records, 0, false, 1);
  if (!held) return std::unexpected(std::move(held.error()));
  fold.out_benchmark_return_pct = held->benchmark_return_pct;
  // One record went in, so index 0 is the chosen candidate.
  fold.out_summary = held->records[0].summary;
  fold.out_statistics = held->statistics[0];
  // The curve: the window's marks (the first is the capital: nothing opens
  // before the window), then the final equity, each over the one before.
  EquityCurve curve;
  auto metrics = backtester.replay(fold.chosen->params, collect_into(curve));
  if (!metrics) {
    return std::unexpected("candidate " + std::to_string(fold.chosen->index) +
                           " failed: " + metrics.error().to_string());
  }
  fold.stitched_returns = bar_returns(curve);
  // The last mark is not the final equity, so one more return closes the window: a last mark of
  // 110 and a final equity of 121 add 121 / 110 - 1 = 0.1. With no mark, or a last mark of zero,
  // there is nothing to divide by and no return is added.
  if (!curve.empty() && curve.back().equity != 0.0) {
    fold.stitched_returns.push_back(metrics->equity_final / curve.back().equity - 1.0);
  }
  // Moved out last, once equity_final has been read. stitch needs the trades themselves, because a
  // profit factor over several folds cannot be had from the folds' own factors.
  fold.out_trades.trade_log = std::move(metrics->trade_log);
  return {};
}

// Backtests the candidates on the in-sample bars without choosing among them. The returned
// backtester still holds those bars, which lets finish_fold ask it for more without loading them
// again.
std::expected<InSampleSweep, std::string> sweep_in_sample(
    const lorvic::LorvicPlan& plan, std::span<const lorvic::Bar> bars,
    std::span<const lorvic::SweepCandidate> candidates, double fee_bps, Objective objective,
    const Fold& fold, std::size_t jobs) {
  InSampleSweep out;
  // In sample: what `run --objective` does on a file of these bars.
  out.backtester =
      std::make_unique<CandidateBacktester>(plan, slice(bars, fold.in_sample), fee_bps);
  // Only these two objectives rank by return statistics. For the others no statistics are
  // collected, `statistics` stays empty, and finish_fold computes them for the chosen candidate
  // alone.
  out.by_statistic = objective == Objective::kSharpe || objective == Objective::kProfitFactor;
  auto summaries = summarize_candidates(*out.backtester, candidates, jobs, {},
                                        out.by_statistic ? &out.statistics : nullptr);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  out.records.reserve(candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    // Records keep the order of `candidates`, so one position names the same candidate in both.
    // That position is not the candidate's own `index`.
    out.records.push_back({candidates[k].index, candidates[k].params, std::move((*summaries)[k])});
  }
  return out;
}

// `best` is a position in the sweep's records, and `candidates` must be the list the sweep was
// made from. Without a `best` the fold still gets its in-sample benchmark and a flat test window.
std::expected<FoldResult, std::string> finish_fold(
    const lorvic::LorvicPlan& plan, std::span<const lorvic::Bar> bars,
    std::span<const lorvic::SweepCandidate> candidates, double fee_bps, const Fold& fold,
    InSampleSweep& sweep, std::optional<std::size_t> best) {
  FoldResult out;
  out.fold = fold;
  out.candidates = candidates.size();
  out.in_benchmark_return_pct = sweep.backtester->benchmark_return_pct();
  if (best) {
    out.chosen = sweep.records[*best];
    if (sweep.by_statistic) {
      out.in_statistics = sweep.statistics[*best];
    } else {
      // The sweep kept no statistics, so the chosen candidate is run once more on the same
      // in-sample backtester, with one job as there is one candidate.
      const lorvic::SweepCandidate one[] = {candidates[*best]};
      std::vector<ReturnStatistics> figures;
      if (auto again = summarize_candidates(*sweep.backtester, one, 1, {}, &figures); !again) {
        return std::unexpected(std::move(again.error()));
      }
      out.in_statistics = figures[0];
    }
  }
  // Comes last because test_fold reads the range and the choice set above.
  if (auto tested = test_fold(plan, bars, fee_bps, out); !tested) {
    return std::unexpected(std::move(tested.error()));
  }
  return out;
}

std::expected<FoldResult, std::string> run_fold(const lorvic::LorvicPlan& plan,
                                                std::span<const lorvic::Bar> bars,
                                                std::span<const lorvic::SweepCandidate> candidates,
                                                double fee_bps, Objective objective,
                                                const Fold& fold, std::size_t jobs) {
  auto sweep = sweep_in_sample(plan, bars, candidates, fee_bps, objective, fold, jobs);
  if (!sweep) return std::unexpected(std::move(sweep.error()));
  // For objectives that do not rank by statistics the second argument is empty. No best candidate
  // is a valid outcome, not an error.
  const std::optional<std::size_t> best =
      select_best_by(sweep->records, sweep->statistics, objective);
  return finish_fold(plan, bars, candidates, fee_bps, fold, *sweep, best);
}

// Joins the folds in their stored order and starts from empty, so running it again gives the same
// result. The profit factor is taken over the trades of the folds pooled together; folds without a
// choice add zeros to the returns and no trades.
void stitch(WalkforwardResult& result) {
  result.stitched_returns.clear();
  lorvic::BacktestMetrics trades;
  for (const FoldResult& f : result.folds) {
    result.stitched_returns.insert(result.stitched_returns.end(), f.stitched_returns.begin(),
                                   f.stitched_returns.end());
    trades.trade_log.insert(trades.trade_log.end(), f.out_trades.trade_log.begin(),
                            f.out_trades.trade_log.end());
  }
  result.stitched_profit_factor = trade_profit_factor(trades);
}

// Stops at the first bad option. The cheap checks come before the script is loaded, and the script
// before the universe, because `all` can only be resolved from the script's plan. The fold shape's
// limits are left to walkforward_folds, which knows the bar count.
std::expected<WalkforwardSetup, std::string> walkforward_setup(const WalkforwardArgs& args) {
  WalkforwardSetup setup;
  FoldShape& shape = setup.shape;
  auto train = length_option("--train", args.train);
  if (!train) return std::unexpected(std::move(train.error()));
  auto test = length_option("--test", args.test);
  if (!test) return std::unexpected(std::move(test.error()));
  shape.train = *train;
  shape.test = *test;
  // Without --step the windows follow one another with neither gap nor overlap.
  shape.step = *test;
  if (args.step) {
    auto step = length_option("--step", args.step);
    if (!step) return std::unexpected(std::move(step.error()));
    shape.step = *step;
  }
  shape.anchored = args.anchored;
  if (args.objective) {
    auto o = objective_from_text(*args.objective);
    if (!o) {
      return std::unexpected("--objective: expected score, sharpe, return or profit_factor, got `" +
                             *args.objective + "`");
    }
    setup.objective = *o;
  }
  auto fee = fee_option(args.fee_bps);
  if (!fee) return std::unexpected(std::move(fee.error()));
  setup.fee_bps = *fee;
  auto jobs = jobs_option(args.jobs);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  setup.workers = jobs->value_or(default_jobs());
  auto script = load_script(args.script_path);
  if (!script) return std::unexpected(std::move(script.error()));
  setup.script = std::move(*script);
  if (args.universe == "all") {
    // The grid size arrives as text, and reading it through unsigned_option turns a size that does
    // not fit into an error rather than a wrong count.
    auto grid = grid_size_text(setup.script.plan);
    if (!grid) return std::unexpected("--universe all: " + grid.error());
    auto u = unsigned_option("--universe", *grid);
    if (!u) {
      return std::unexpected("--universe all: the grid's " + *grid +
                             " combinations are too many to sweep at once");
    }
    setup.universe = *u;
  } else {
    auto u = unsigned_option("--universe", args.universe);
    if (!u) return std::unexpected(std::move(u.error()));
    setup.universe = *u;
  }
  return setup;
}

// The callers build this list once and use it for each fold, so a position stands for the same
// candidate throughout a run.
std::expected<std::vector<lorvic::SweepCandidate>, std::string> setup_candidates(
    const WalkforwardSetup& setup) {
  auto candidates = lorvic::build_param_sweep_candidate_range(setup.script.plan, setup.universe, 0,
                                                              setup.universe, 1);
  if (!candidates) return std::unexpected(candidates.error().to_string());
  return std::move(*candidates);
}

// The values are matched to WalkforwardInputs by position, so this list has to follow the order of
// its fields.
WalkforwardInputs setup_inputs(const WalkforwardSetup& setup, std::string bars_fingerprint,
                               std::size_t bars) {
  return {canonical_json::sha256_bytes(setup.script.text),
          std::move(bars_fingerprint),
          bars,
          setup.fee_bps,
          setup.universe,
          setup.objective,
          setup.shape,
          setup.script.plan.capital};
}

CommandResult run_walkforward_command(const WalkforwardArgs& args) {
  auto setup = walkforward_setup(args);
  if (!setup) return std::unexpected(std::move(setup.error()));
  auto bars = read_fingerprinted_bars(args.bars_path, args.unordered, args.read, setup->workers);
  if (!bars) return std::unexpected(std::move(bars.error()));
  auto folds = walkforward_folds(bars->bars.size(), setup->shape);
  if (!folds) return std::unexpected(std::move(folds.error()));
  // The fingerprint was already taken while reading, so dropping the timestamps does not change
  // it. From here on the bars are told apart by position only.
  for (lorvic::Bar& bar : bars->bars) bar.timestamp.reset();
  auto candidates = setup_candidates(*setup);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  WalkforwardResult result;
  result.inputs = setup_inputs(*setup, std::move(bars->fingerprint), bars->bars.size());
  // Folds run one after another; the workers are used inside a fold's sweep. The first fold that
  // fails ends the command, and no partial document is printed.
  for (const Fold& f : *folds) {
    auto r = run_fold(setup->script.plan, bars->bars, *candidates, setup->fee_bps, setup->objective,
                      f, setup->workers);
    if (!r) return std::unexpected("fold " + std::to_string(f.number) + ": " + r.error());
    result.folds.push_back(std::move(*r));
  }
  stitch(result);
  return walkforward_document_text(result);
}

}  // namespace lorvic_author
