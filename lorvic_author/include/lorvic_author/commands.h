// The lorvic subcommands, each a function from its arguments to the text it
// prints on success or an error message (printed after "lorvic: ").
//
// They only read files and call the engine: parse_lorvic_plan, should_enter,
// run_cpu_reference and the sweep functions do all the work, so a result
// here is exactly what the engine computes.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvic_author/option_values.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {

// Told (done, total) of a run's backtests a few times a second and once at
// the end, always on the calling thread.
using ProgressFn = std::function<void(std::size_t, std::size_t)>;

// Option values are kept as written; each command validates its own.
struct EvalArgs {
  std::string condition;
  std::string bars_path;
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool unordered = false;  // --unordered
  BarsArgs read;           // --sort, --columns
  bool csv = false;        // --format csv: bar,timestamp,value lines
  // What lint would say of the condition's atoms, for stderr, when given.
  std::vector<std::string>* notes = nullptr;
};

struct BacktestArgs {
  std::string script_path;
  std::string bars_path;
  std::optional<std::string> fee_bps;
  std::optional<std::string> params;
  bool unordered = false;                       // --unordered
  std::optional<std::string> equity_path;       // --equity: the per-bar curve as CSV
  BarsArgs read;                                // --sort, --columns
  std::optional<std::string> periods_per_year;  // --periods-per-year
  std::optional<std::string> trades_path;       // --trades: the closed trades as CSV
  // Notes about the bars (the annualisation chosen, a long gap) for stderr,
  // one line each, when given.
  std::vector<std::string>* notes = nullptr;
};

// A universe is a count, or "all": every valid combination of the grid.
struct SweepArgs {
  std::string script_path;
  std::string universe;
  std::optional<std::string> range;
  bool count = false;  // --count: only the number of valid combinations
};

struct RunArgs {
  std::string script_path;
  std::string bars_path;
  std::string universe;
  std::optional<std::string> range;
  std::optional<std::string> fee_bps;
  bool table = false;               // --format table
  bool unordered = false;           // --unordered
  std::optional<std::string> jobs;  // default: default_jobs()
  bool csv = false;                 // --format csv
  std::optional<std::string> top;   // --top N (table and csv)
  // Every candidate computes its own indicator series (the same output,
  // slower; for comparing against the shared series).
  bool per_candidate_series = false;
  // The session's plain bar loop (the same output, slower; for comparing
  // against the held-position loop).
  bool plain_loop = false;
  BarsArgs read;  // --sort, --columns
  // --objective: what the best is chosen by (adds every candidate's
  // statistics); default the quality score.
  std::optional<std::string> objective;
  // --holdout N|P%: the last bars kept out of the search; --holdout-all
  // backtests every candidate on them, not only the best.
  std::optional<std::string> holdout;
  bool holdout_all = false;
  // --pbo [S]: the probability of backtest overfitting over S blocks (empty:
  // the default 16).
  std::optional<std::string> pbo;
  // When given, told how many bars the file holds (a run over several
  // files names each file's count).
  std::size_t* bars_count = nullptr;
  // A warning about the bars (a long gap, as backtest says it) for stderr,
  // when given.
  std::vector<std::string>* notes = nullptr;
};

// Bars a program already holds in memory instead of a bars file: `name`
// stands for the file in messages and notes, `stamps` holds one time text
// per bar or none, and the bars' own timestamps are absent. They get the
// checks a bars file's bars get (lorvic::checked_bars) under the command's
// --unordered, --sort, --date-format and --epoch-unit.
struct BarsInMemory {
  std::string name;
  std::vector<lorvic::Bar> bars;
  std::vector<std::string> stamps;
};

// What `lorvic backtest` prints, and the texts it writes with --equity and
// --trades.
struct BacktestTexts {
  std::string metrics;
  std::string equity_csv;
  std::string trades_csv;
};

[[nodiscard]] CommandResult run_parse_command(const std::string& script_path);
// How the engine reads the script: text, or JSON when `json`.
[[nodiscard]] CommandResult run_explain_command(const std::string& script_path, bool json);

// `lorvic lint`: the findings ("FILE:LINE: ..." lines, empty when clean),
// or the error that kept the script from being read.
[[nodiscard]] CommandResult run_lint_command(const std::string& script_path);
[[nodiscard]] CommandResult run_eval_command(const EvalArgs& args);
[[nodiscard]] CommandResult run_backtest_command(const BacktestArgs& args);
[[nodiscard]] CommandResult run_sweep_command(const SweepArgs& args);
// `progress` may be empty; `cancel` as for run_run_on_bars below.
[[nodiscard]] CommandResult run_run_command(const RunArgs& args, const ProgressFn& progress,
                                            const std::atomic<bool>* cancel = nullptr);

// The same commands on bars in memory (args.bars_path is not read; the
// output files of --equity and --trades come back as texts instead). A run
// stops soon after `cancel` (may be null) turns true, failing with
// kCancelled (run_engine.h).
[[nodiscard]] std::expected<BacktestTexts, std::string> run_backtest_on_bars(
    const BacktestArgs& args, BarsInMemory bars);
[[nodiscard]] CommandResult run_run_on_bars(const RunArgs& args, BarsInMemory bars,
                                            const ProgressFn& progress,
                                            const std::atomic<bool>* cancel);

}  // namespace lorvic_author
