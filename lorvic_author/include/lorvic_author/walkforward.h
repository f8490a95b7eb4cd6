// `lorvic walkforward`: walk-forward optimisation. The bars are cut into
// folds; fold k chooses its best candidate on its in-sample bars exactly as
// `run` would on a file of those bars, then backtests that one candidate on
// its test bars exactly as `run --holdout` backtests its holdout (after the
// kHoldoutWarmupBars bars before them as warm-up, so no trade opens before
// the test window's first bar).
//
// With t0 = bar 0, training length L, test length M and step S, fold k tests
// on [L + k*S, L + k*S + M) and chooses on [L + k*S - L, L + k*S) (anchored:
// on [0, L + k*S)). Only whole test windows are folds: bars after the last
// one are tested by none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorvic_author/option_values.h"
#include "lorvic_author/return_statistics.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_author/script_file.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {

struct FoldShape {
  std::size_t train = 0;  // L
  std::size_t test = 0;   // M
  std::size_t step = 0;   // S
  bool anchored = false;
};

struct Fold {
  std::size_t number = 0;
  IndexRange in_sample;  // the bars the best is chosen on
  IndexRange test;       // the bars it is tested on (read after their warm-up)
};

// The folds over `bars` bars, or why there are none: L below
// kMinimumBacktestBars, M below kMinimumBacktestBars - kHoldoutWarmupBars,
// S below M (overlapping test windows would count bars twice in the stitched
// curve), or fewer than L + M bars.
[[nodiscard]] std::expected<std::vector<Fold>, std::string> walkforward_folds(
    std::size_t bars, const FoldShape& shape);

// One fold's result. Without a chosen candidate (no candidate has a figure
// of the objective) the fold holds no position: no out-of-sample backtest.
struct FoldResult {
  Fold fold;
  std::uint64_t candidates = 0;  // candidates swept in sample
  double in_benchmark_return_pct = 0.0;
  std::optional<RunRecord> chosen;
  ReturnStatistics in_statistics;  // the chosen one's, in sample
  double out_benchmark_return_pct = 0.0;
  CandidateSummary out_summary;
  ReturnStatistics out_statistics;
  // The fold's part of the stitched curve: M returns (none kept when read
  // from a document).
  std::vector<double> stitched_returns;
  // The out-of-sample trades' gross gains and losses, for the stitched profit
  // factor (none kept when read from a document).
  lorvic::BacktestMetrics out_trades;
};

// A fold's in-sample sweep on one file: every candidate's record (and its
// statistics when the objective is one of them), by the backtester of the
// in-sample bars, kept for the chosen one's statistics.
struct InSampleSweep {
  std::unique_ptr<CandidateBacktester> backtester;
  bool by_statistic = false;
  std::vector<RunRecord> records;
  std::vector<ReturnStatistics> statistics;  // empty unless by_statistic
};

[[nodiscard]] std::expected<InSampleSweep, std::string> sweep_in_sample(
    const lorvic::LorvicPlan& plan, std::span<const lorvic::Bar> bars,
    std::span<const lorvic::SweepCandidate> candidates, double fee_bps, Objective objective,
    const Fold& fold, std::size_t jobs);

// The fold with candidate `best` of `sweep` chosen (none: nothing chosen):
// its in-sample statistics and its out-of-sample test.
[[nodiscard]] std::expected<FoldResult, std::string> finish_fold(
    const lorvic::LorvicPlan& plan, std::span<const lorvic::Bar> bars,
    std::span<const lorvic::SweepCandidate> candidates, double fee_bps, const Fold& fold,
    InSampleSweep& sweep, std::optional<std::size_t> best);

// Runs `fold` on `bars` (the whole file, timestamps dropped): the sweep of
// `candidates` on its in-sample bars, the choice by `objective`, the
// out-of-sample backtest of the chosen one. The same for every `jobs`.
[[nodiscard]] std::expected<FoldResult, std::string> run_fold(
    const lorvic::LorvicPlan& plan, std::span<const lorvic::Bar> bars,
    std::span<const lorvic::SweepCandidate> candidates, double fee_bps, Objective objective,
    const Fold& fold, std::size_t jobs);

// run_fold's out-of-sample part only, for a fold whose chosen candidate is
// known (verify re-runs the test windows of folds it does not re-sweep).
[[nodiscard]] std::expected<void, std::string> test_fold(const lorvic::LorvicPlan& plan,
                                                         std::span<const lorvic::Bar> bars,
                                                         double fee_bps, FoldResult& fold);

struct WalkforwardInputs {
  std::string script_sha256;
  std::string bars_fingerprint_sha256;
  std::uint64_t bars = 0;  // in the file
  double fee_bps = 0.0;
  std::uint64_t universe = 0;
  Objective objective = Objective::kScore;
  FoldShape shape;
  double capital = 0.0;  // the script's: where the stitched equity starts
};

struct WalkforwardResult {
  WalkforwardInputs inputs;
  std::vector<FoldResult> folds;
  // The stitched curve's returns, fold after fold (each fold's M returns),
  // and the profit factor of all out-of-sample trades.
  std::vector<double> stitched_returns;
  std::optional<double> stitched_profit_factor;
};

// The folds' returns in order and their trades' profit factor.
void stitch(WalkforwardResult& result);

struct WalkforwardArgs {
  std::string script_path;
  std::string bars_path;
  std::string universe;
  std::optional<std::string> train;
  std::optional<std::string> test;
  std::optional<std::string> step;
  bool anchored = false;
  std::optional<std::string> objective;
  std::optional<std::string> fee_bps;
  std::optional<std::string> jobs;
  bool unordered = false;
  BarsArgs read;
};

// The options every walk-forward reads before its bars, checked, and the
// script they name.
struct WalkforwardSetup {
  FoldShape shape;
  Objective objective = Objective::kScore;
  double fee_bps = 0.0;
  std::size_t workers = 1;
  LoadedScript script;
  std::uint64_t universe = 0;
};

[[nodiscard]] std::expected<WalkforwardSetup, std::string> walkforward_setup(
    const WalkforwardArgs& args);

// The candidates of the setup's universe.
[[nodiscard]] std::expected<std::vector<lorvic::SweepCandidate>, std::string> setup_candidates(
    const WalkforwardSetup& setup);

// The inputs of a walk-forward of the setup over `bars` bars of that fingerprint.
[[nodiscard]] WalkforwardInputs setup_inputs(const WalkforwardSetup& setup,
                                             std::string bars_fingerprint, std::size_t bars);

// The sealed walk-forward document (walkforward_document.h).
[[nodiscard]] CommandResult run_walkforward_command(const WalkforwardArgs& args);

}  // namespace lorvic_author
