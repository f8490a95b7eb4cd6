// The lorvic subcommands, each a function from its arguments to the text it
// prints on success or an error message (printed after "lorvic: ").
//
// They only read files and call the engine: parse_lorvic_plan, should_enter,
// run_cpu_reference and the sweep functions do all the work, so a result
// here is exactly what the engine computes.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvic_author/option_values.h"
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

[[nodiscard]] CommandResult run_parse_command(const std::string& script_path);
// How the engine reads the script: text, or JSON when `json`.
[[nodiscard]] CommandResult run_explain_command(const std::string& script_path, bool json);

// `lorvic lint`: the findings ("FILE:LINE: ..." lines, empty when clean),
// or the error that kept the script from being read.
[[nodiscard]] CommandResult run_lint_command(const std::string& script_path);
[[nodiscard]] CommandResult run_eval_command(const EvalArgs& args);
[[nodiscard]] CommandResult run_backtest_command(const BacktestArgs& args);
[[nodiscard]] CommandResult run_sweep_command(const SweepArgs& args);
// `progress` may be empty.
[[nodiscard]] CommandResult run_run_command(const RunArgs& args, const ProgressFn& progress);

}  // namespace lorvic_author
