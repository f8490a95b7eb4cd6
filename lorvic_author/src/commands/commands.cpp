/*
 * Carries out the commands that read a script: parsing, explaining, linting, evaluating a
 * condition, backtesting, listing candidates and running them all. Each turns its text options
 * into values, loads what it needs, calls the engine and returns either the output text or an
 * error message. Backtests and runs can take their bars from a file or from memory, and both forms
 * end in one shared body. The longest path is `run_with_bars`, which reads bars beside building
 * candidates, backtests them, and then makes a document, table or CSV. Its stages share local
 * state by reference and partly run side by side, so their order matters.
 */
#include "lorvic_author/commands.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "lorvic_author/bar_periods.h"
#include "lorvic_author/equity_curve.h"
#include "lorvic_author/out_of_sample.h"
#include "lorvic_author/output.h"
#include "lorvic_author/params_check.h"
#include "lorvic_author/pbo.h"
#include "lorvic_author/results_format.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_author/script_errors.h"
#include "lorvic_author/script_file.h"
#include "lorvic_author/script_reading.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/metrics_json.h"
#include "lorvic_cuda_engine/numbers.h"
#include "lorvic_cuda_engine/parallel.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/selection.h"
#include "lorvic_cuda_engine/timestamps.h"
#include "lorvic_cuda_engine/training_market_profile.h"

namespace lorvic_author {
namespace {

using canonical_json::Array;
using canonical_json::Value;

// Below this many candidates a run builds them on one thread: ten thousand
// take a few milliseconds there, and new threads spend about as long
// starting.
constexpr std::size_t kParallelCandidates = std::size_t{1} << 15;

// For commands that need the plan but not the script's text; the text is dropped here.
std::expected<lorvic::LorvicPlan, std::string> load_plan(const std::string& path) {
  auto script = load_script(path);
  if (!script) return std::unexpected(std::move(script.error()));
  return std::move(script->plan);
}

// A half-open range within a universe: `start` is included and `end` is not, so 0 to 100 covers a
// universe of 100.
struct Span {
  std::size_t universe = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The universe size and the range in it; the engine judges whether they fit.
// "all" takes the grid's size, once the plan is known (`plan`).
std::expected<Span, std::string> candidate_span(std::string_view universe,
                                                const std::optional<std::string>& range,
                                                const lorvic::LorvicPlan* plan = nullptr) {
  std::expected<std::uint64_t, std::string> u = 0;
  // Without a plan, "all" leaves the size at 0. That lets a caller check the range's text before
  // loading the script, but the span must then be made again with the plan.
  if (universe == "all") {
    if (plan != nullptr) {
      auto grid = grid_size_text(*plan);
      // The grid's size comes as text, so it can be larger than 64 bits hold. Reading it as an
      // option is what finds that out.
      if (!grid) return std::unexpected("--universe all: " + grid.error());
      u = unsigned_option("--universe", *grid);
      if (!u)
        return std::unexpected("--universe all: the grid's " + *grid +
                               " combinations are too many to sweep at once");
    }
  } else {
    u = unsigned_option("--universe", universe);
  }
  if (!u) return std::unexpected(u.error());
  // Covers the whole universe unless a range narrows it. A universe of 100 with a range from 10 to
  // 20 gives {100, 10, 20}: the universe itself stays.
  Span span{*u, 0, *u};
  if (range) {
    auto r = parse_range_text(*range);
    if (!r) return std::unexpected(r.error());
    span.start = r->first;
    span.end = r->second;
  }
  return span;
}

// `workers` goes to the engine as it is, including the default 0. The engine's error becomes plain
// text, as the commands return it.
std::expected<std::vector<lorvic::SweepCandidate>, std::string> load_candidates(
    const lorvic::LorvicPlan& plan, const Span& span, std::size_t workers = 0) {
  auto candidates =
      lorvic::build_param_sweep_candidate_range(plan, span.universe, span.start, span.end, workers);
  if (!candidates) return std::unexpected(candidates.error().to_string());
  return std::move(*candidates);
}

}  // namespace

CommandResult run_parse_command(const std::string& script_path) {
  auto plan = load_plan(script_path);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return json_line(plan_to_json(*plan));
}

// `read_script` needs both the text and the plan, so the script is loaded whole. The text and the
// JSON form are made from the same reading.
CommandResult run_explain_command(const std::string& script_path, bool json) {
  auto script = load_script(script_path);
  if (!script) return std::unexpected(std::move(script.error()));
  const ScriptReading reading = read_script(script->text, script->plan);
  if (json) return json_line(explain_json(script_path, reading));
  return explain_text(script_path, reading);
}

// Uses the same reading as the explain command, so both judge a script alike.
CommandResult run_lint_command(const std::string& script_path) {
  auto script = load_script(script_path);
  if (!script) return std::unexpected(std::move(script.error()));
  return findings_text(script_path, read_script(script->text, script->plan));
}

// Evaluates one condition at each bar of a range and lists the answers. Option texts are checked
// before the bars are read; whether the range fits can be told just afterwards, from the number of
// bars.
CommandResult run_eval_command(const EvalArgs& args) {
  if (!canonical_json::is_valid_utf8(args.condition)) {
    return std::unexpected("the condition is not valid UTF-8");
  }
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> to;
  if (args.from) {
    auto n = unsigned_option("--from", *args.from);
    if (!n) return std::unexpected(n.error());
    from = *n;
  }
  if (args.to) {
    auto n = unsigned_option("--to", *args.to);
    if (!n) return std::unexpected(n.error());
    to = *n;
  }
  auto options = bars_options(args.unordered, args.read);
  if (!options) return std::unexpected(std::move(options.error()));
  auto bars = lorvic::read_bars_file(args.bars_path, *options);
  if (!bars) return std::unexpected(std::move(bars.error()));
  const std::size_t n = bars->size();
  // Dealt with before `n - 1` is computed, which would wrap around for an unsigned zero.
  if (n == 0) {
    if (from || to) return std::unexpected("bad range: " + args.bars_path + " holds no bars");
    return json_line(Value(Array{}));
  }
  const std::string last = " is past the last bar " + std::to_string(n - 1);
  // `--to` names the last bar included, so with 100 bars 99 is accepted and 100 is refused.
  if (to && *to >= n) return std::unexpected("bad range: --to " + std::to_string(*to) + last);
  if (from && *from >= n) {
    return std::unexpected("bad range: --from " + std::to_string(*from) + last);
  }
  // An end that was not given becomes the first or the last bar.
  const std::size_t first = from.value_or(0);
  const std::size_t final = to.value_or(n - 1);
  // Equal ends are allowed and give one bar. The check also keeps `final - first + 1` below from
  // wrapping.
  if (first > final) {
    return std::unexpected("bad range: --from " + std::to_string(first) + " is greater than --to " +
                           std::to_string(final));
  }
  // Findings about the condition are warnings: they go to the notes, if the caller wants any, and
  // do not stop the evaluation.
  if (args.notes != nullptr) {
    for (std::string& m : condition_findings(args.condition)) {
      args.notes->push_back("warning: " + m);
    }
  }
  // The engine takes a list of entry lines; the condition is the sole one.
  const std::vector<std::string> lines = {args.condition};
  if (args.csv) {
    std::string out = "bar,timestamp,value\n";
    // The engine gets all the bars and an index, not a slice, so the answer for a bar does not
    // depend on where the range starts.
    for (std::size_t i = first; i <= final; ++i) {
      const auto& stamp = (*bars)[i].timestamp;
      // A bar without a timestamp keeps its column, left empty, as in `7,,true`.
      out += std::to_string(i) + "," + (stamp ? csv_field(*stamp) : std::string());
      out += lorvic::should_enter(lines, *bars, i) ? ",true\n" : ",false\n";
    }
    return out;
  }
  Array values;
  // Both ends are included: bars 3 to 5 give 3 values.
  values.reserve(final - first + 1);
  for (std::size_t i = first; i <= final; ++i) {
    values.emplace_back(lorvic::should_enter(lines, *bars, i));
  }
  return json_line(Value(std::move(values)));
}

namespace {

// What a backtest needs besides the bars, checked in the command's order.
struct BacktestSetup {
  double fee = 0.0;
  lorvic::LorvicPlan plan;
  // Empty when the option was not given; `backtest_bars` then works it out from the bars' times.
  std::optional<double> periods;
  lorvic::BarsOptions read;
};

// Checks each option and loads the script before any bars are read, so a mistyped option fails
// quickly. The order of the steps decides which of several mistakes is reported.
std::expected<BacktestSetup, std::string> backtest_setup(const BacktestArgs& args) {
  auto fee = fee_option(args.fee_bps);
  if (!fee) return std::unexpected(std::move(fee.error()));
  lorvic::ParamAssignment assignment;
  if (args.params) {
    // The JSON is parsed before the script is loaded, but it can be checked against the script's
    // parameters just after that.
    auto parsed = parse_assignment_json(*args.params);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    assignment = std::move(*parsed);
  }
  auto plan = load_plan(args.script_path);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (args.params) {
    auto checked = check_assignment(*plan, assignment);
    // The checked assignment replaces the parsed one, so what `check_assignment` returns is what
    // the plan gets.
    if (!checked) return std::unexpected(std::move(checked.error()));
    assignment = std::move(*checked);
  }
  std::optional<double> periods;
  if (args.periods_per_year) {
    auto n = periods_per_year_option(*args.periods_per_year);
    if (!n) return std::unexpected(std::move(n.error()));
    periods = *n;
  }
  auto options = bars_options(args.unordered, args.read);
  if (!options) return std::unexpected(std::move(options.error()));
  // With parameters given, the plan is rebuilt with them applied; otherwise the loaded plan is
  // moved in unchanged.
  BacktestSetup setup{
      *fee, args.params ? lorvic::apply_sweep_params_to_plan(*plan, assignment) : std::move(*plan),
      periods, *options};
  return setup;
}

// The backtest of read bars; `texts` gets the --equity and --trades files' text.
std::expected<std::string, std::string> backtest_bars(const BacktestArgs& args, BacktestSetup setup,
                                                      std::vector<lorvic::Bar> bars, bool texts,
                                                      BacktestTexts& out) {
  std::optional<double> periods = setup.periods;
  // `stamps` is used just up to the point where `bars` moves into the request. After that the
  // times are asked for again from `request.bars`.
  const BarTimestamp stamps = timestamps_of(bars);
  const BarTimes times = bar_times(bars.size(), stamps);
  // A number given by the user wins. Otherwise it comes from the bars' times, with a note if there
  // is something to tell about that.
  if (!args.periods_per_year) {
    BarPeriods read = bar_periods(times, stamps);
    periods = read.per_year;
    if (read.note && args.notes != nullptr)
      args.notes->push_back("note: " + args.bars_path + ": " + *read.note);
  }
  if (args.notes != nullptr) {
    if (auto gap = gap_warning(args.bars_path, times, stamps))
      args.notes->push_back("warning: " + *gap);
  }

  lorvic::BacktestRequest request;
  request.plan = std::move(setup.plan);
  request.bars = std::move(bars);
  request.fee_bps = setup.fee;
  // The tool's own analysis reads the curve the engine reports; the
  // metrics are the engine's, the same with or without the observer.
  EquityCurve curve;
  // The observer fills `curve` while the engine runs, so the curve is complete when this call has
  // succeeded.
  auto metrics = lorvic::run_cpu_reference(request, collect_into(curve));
  if (!metrics) return std::unexpected(metrics.error().to_string());
  // `texts` asks for both texts to be returned; without it, a text is made just when its file was
  // asked for.
  if (texts || args.equity_path) out.equity_csv = equity_csv(curve, request.bars);
  if (texts || args.trades_path) {
    out.trades_csv = trades_csv(metrics->trade_log, timestamps_of(request.bars));
  }
  if (args.equity_path) {
    // Written after the backtest has succeeded, so a failed one leaves an existing file alone. A
    // failed write turns the whole command into an error.
    if (auto written = write_text_file(*args.equity_path, out.equity_csv); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (args.trades_path) {
    if (auto written = write_text_file(*args.trades_path, out.trades_csv); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  Value json = lorvic::to_json(*metrics);
  // The tool's own figures go under a key of their own, beside the engine's metrics.
  json.as_object()["analysis"] = analysis_to_json(analyse_per_year(curve, *metrics, periods));
  return json_line(json);
}

}  // namespace

CommandResult run_backtest_command(const BacktestArgs& args) {
  auto setup = backtest_setup(args);
  if (!setup) return std::unexpected(std::move(setup.error()));
  auto bars = lorvic::read_bars_file(args.bars_path, setup->read);
  if (!bars) return std::unexpected(std::move(bars.error()));
  // `backtest_bars` needs somewhere to put the texts; this form returns the metrics alone, so they
  // are dropped.
  BacktestTexts unused;
  return backtest_bars(args, std::move(*setup), std::move(*bars), false, unused);
}

// The backtest for callers that hold the bars themselves: nothing is written to disk, and the
// equity and trades texts come back with the metrics.
std::expected<BacktestTexts, std::string> run_backtest_on_bars(const BacktestArgs& args,
                                                               BarsInMemory bars) {
  auto setup = backtest_setup(args);
  if (!setup) return std::unexpected(std::move(setup.error()));
  // A backtest's bars carry their time texts, as a file's do.
  if (!bars.stamps.empty() && bars.stamps.size() == bars.bars.size()) {
    for (std::size_t k = 0; k < bars.bars.size(); ++k) {
      bars.bars[k].timestamp = std::move(bars.stamps[k]);
    }
    // The strings have been moved from, so they must not reach the views made below.
    bars.stamps.clear();
  }
  // The views point into `bars.stamps`, which must stay unchanged until `checked_bars` has
  // returned.
  std::vector<std::string_view> views(bars.stamps.begin(), bars.stamps.end());
  lorvic::BarsOptions options = setup->read;
  options.stamps = &views;
  auto checked = lorvic::checked_bars(bars.name, std::move(bars.bars), options);
  if (!checked) return std::unexpected(std::move(checked.error()));
  BacktestTexts out;
  // Messages should name the bars as the caller does, and with both paths cleared `backtest_bars`
  // writes no files.
  BacktestArgs named = args;
  named.bars_path = bars.name;
  named.equity_path.reset();
  named.trades_path.reset();
  auto metrics = backtest_bars(named, std::move(*setup), std::move(*checked), true, out);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  out.metrics = std::move(*metrics);
  return out;
}

// Lists the candidates of a span without backtesting them.
CommandResult run_sweep_command(const SweepArgs& args) {
  // Counting needs the script alone, so the universe and range options are not looked at.
  if (args.count) {
    auto plan = load_plan(args.script_path);
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto grid = grid_size_text(*plan);
    if (!grid) return std::unexpected(std::move(grid.error()));
    return *grid + "\n";
  }
  // Checked before the script is loaded. For "all" this looks at the range's text; the true size
  // follows below.
  auto span = candidate_span(args.universe, args.range);
  if (!span) return std::unexpected(std::move(span.error()));
  auto plan = load_plan(args.script_path);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (args.universe == "all") {
    // The plan now gives the grid's size, and this span replaces the provisional one.
    span = candidate_span(args.universe, args.range, &*plan);
    if (!span) return std::unexpected(std::move(span.error()));
  }
  auto candidates = load_candidates(*plan, *span);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  return json_line(candidates_to_json(*candidates));
}

namespace {

struct OutOfSampleOptions {
  std::optional<Objective> objective;  // set with --objective or --holdout
  // Empty when no `--pbo` was given, which also keeps the block sums from being asked for.
  std::optional<std::size_t> pbo_blocks;
};

// Used when `--pbo` is given without a number.
constexpr std::size_t kDefaultPboBlocks = 16;

// Checks these options by their texts and by how they combine. Whether the bars suffice for a
// holdout or for the blocks is found out later, once they are read.
std::expected<OutOfSampleOptions, std::string> out_of_sample_options(const RunArgs& args) {
  OutOfSampleOptions o;
  if (args.objective) {
    o.objective = objective_from_text(*args.objective);
    if (!o.objective) {
      return std::unexpected("--objective: expected score, sharpe, return or profit_factor, got `" +
                             *args.objective + "`");
    }
  }
  if (args.holdout_all && !args.holdout) {
    return std::unexpected(std::string("--holdout-all needs --holdout"));
  }
  if (args.holdout) {
    if (args.table || args.csv) {
      return std::unexpected(
          std::string("--holdout writes its out-of-sample results in the JSON document only"));
    }
    // Set here although the choice of the best falls back to score anyway: whether an objective is
    // set is also passed on to the backtests and to the document.
    if (!o.objective) o.objective = Objective::kScore;
  }
  if (args.pbo) {
    const auto blocks = args.pbo->empty() ? std::optional<std::uint64_t>(kDefaultPboBlocks)
                                          : lorvic::parse_unsigned(*args.pbo);
    // Text that is no number gives no value and is refused first. Of the numbers, 2 and 16 pass,
    // while 0 and 3 do not.
    if (!blocks || *blocks < 2 || *blocks > kMostPboBlocks || *blocks % 2 != 0) {
      return std::unexpected("--pbo: expected an even number of blocks from 2 to " +
                             std::to_string(kMostPboBlocks) + ", got `" + *args.pbo + "`");
    }
    if (args.table || args.csv) {
      return std::unexpected(std::string("--pbo writes its result in the JSON document only"));
    }
    o.pbo_blocks = static_cast<std::size_t>(*blocks);
  }
  return o;
}

// The bars a holdout keeps out: `bars` lose them (and keep the search's),
// `read` gets the warm-up and the holdout.
struct HeldOut {
  // The holdout alone, as positions in the whole file; `read` may start earlier.
  IndexRange range;
  std::vector<lorvic::Bar> read;
  // Covers the bars of `read`, warm-up included, and not the holdout alone.
  std::string fingerprint;
};

// Splits the bars in two. Positions count from the start of the whole file, so `bars` must still
// be complete when this is called.
std::expected<HeldOut, std::string> hold_out(std::vector<lorvic::Bar>& bars,
                                             std::span<const std::string_view> stamps,
                                             std::string_view text) {
  auto range = holdout_range(text, bars.size());
  if (!range) return std::unexpected(std::move(range.error()));
  const IndexRange read = holdout_read_range(*range);
  // Taken first, while the bars are still complete and have their timestamps.
  HeldOut h{*range, {}, bars_fingerprint(bars, stamps, read)};
  // Copied, not moved, because the warm-up bars also belong to the search. If 1000 bars had their
  // holdout from 800 and the reading began at 700, `read` would get 300 bars, `bars` would keep
  // 800, and both would hold 700 to 799.
  h.read.assign(bars.begin() + static_cast<std::ptrdiff_t>(read.start), bars.end());
  for (lorvic::Bar& bar : h.read) bar.timestamp.reset();
  // Drops the holdout from the search, so that no candidate is judged on it.
  bars.resize(range->start);
  return h;
}

// How a run gets its bars, beside the building of its candidates: checked
// under `options`, their time texts (when `options.stamps` is given) in
// views that live as long as the run, their fingerprint taken when asked.
using BarsSource =
    std::function<std::expected<std::vector<lorvic::Bar>, std::string>(lorvic::BarsOptions&)>;

CommandResult run_with_bars(const RunArgs& args, const BarsSource& source,
                            const ProgressFn& progress, const std::atomic<bool>* cancel);

}  // namespace

CommandResult run_run_command(const RunArgs& args, const ProgressFn& progress,
                              const std::atomic<bool>* cancel) {
  // Declared outside the lambda because the time texts can be views into it: it has to outlive the
  // whole run, not just the reading.
  std::string text;
  return run_with_bars(
      args,
      [&](lorvic::BarsOptions& options) -> std::expected<std::vector<lorvic::Bar>, std::string> {
        auto read = lorvic::read_text_file(args.bars_path, lorvic::kBarsFileBound, options.workers);
        if (!read) return std::unexpected(std::move(read.error()));
        text = std::move(*read);
        return lorvic::bars_from_file_text(args.bars_path, text, options);
      },
      progress, cancel);
}

CommandResult run_run_on_bars(const RunArgs& args, BarsInMemory bars, const ProgressFn& progress,
                              const std::atomic<bool>* cancel) {
  // A copy, so that messages about the bars use the name the caller gave them.
  RunArgs named = args;
  named.bars_path = bars.name;
  return run_with_bars(
      named,
      [&](lorvic::BarsOptions& options) {
        // Views into the caller's strings, which live in `bars` until this function returns.
        // `run_with_bars` sets `options.stamps` before it calls the source.
        options.stamps->assign(bars.stamps.begin(), bars.stamps.end());
        // The bars are moved out, so this source can be called just once for a run.
        return lorvic::checked_bars(bars.name, std::move(bars.bars), options);
      },
      progress, cancel);
}

namespace {

// The body of both run commands. All options are checked first, then the script is loaded, and
// then come the bars with the candidates, the backtests and the output.
CommandResult run_with_bars(const RunArgs& args, const BarsSource& source,
                            const ProgressFn& progress, const std::atomic<bool>* cancel) {
  auto span = candidate_span(args.universe, args.range);
  if (!span) return std::unexpected(std::move(span.error()));
  auto fee = fee_option(args.fee_bps);
  if (!fee) return std::unexpected(std::move(fee.error()));
  auto jobs = jobs_option(args.jobs);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  auto top = top_option(args.top);
  if (!top) return std::unexpected(std::move(top.error()));
  // A limit on the rows has a meaning in the table and the CSV; with the JSON document it is
  // refused, not ignored.
  if (*top && !args.table && !args.csv) return std::unexpected(std::string(kTopJson));
  auto read = bars_options(args.unordered, args.read);
  if (!read) return std::unexpected(std::move(read.error()));
  auto extra = out_of_sample_options(args);
  if (!extra) return std::unexpected(std::move(extra.error()));
  auto script = load_script(args.script_path);
  if (!script) return std::unexpected(std::move(script.error()));
  if (args.universe == "all") {
    // Made again now that the plan can tell the size of the grid.
    span = candidate_span(args.universe, args.range, &script->plan);
    if (!span) return std::unexpected(std::move(span.error()));
  }
  const std::size_t workers = jobs->value_or(default_jobs());
  std::expected<HeldOut, std::string> held;
  // The candidates are built beside the reading of the bars, which keep no
  // timestamps (no backtest reads one): the fingerprint is taken from the
  // file's text as it is read.
  std::expected<std::vector<lorvic::Bar>, std::string> bars;
  // `bars` and `candidates` are each written by one part of the parallel step below and read after
  // it, so they need no lock.
  std::expected<std::vector<lorvic::SweepCandidate>, std::string> candidates;
  RunInputs inputs;
  // The bars' fingerprint is wanted only in the document. Bars whose
  // timestamps are views into the file's text (or that have none) keep all
  // it reads in the backtests' session, so with more than one worker it is
  // taken beside the backtests; otherwise here, before the bars lose their
  // timestamps, or by the reader when a holdout is to cut them. So is a gap
  // between bars looked for in the times the reader took.
  std::vector<std::string_view> stamps;
  BarTimes times;
  bool fingerprint_beside = false;
  bool gap_beside = false;
  // Gives the time text of bar `k`, from the views if there are any, else from the bar itself. The
  // second way ends when `bars` moves into the backtester; the later gap check uses this just when
  // there are views.
  const BarTimestamp stamp_text = [&](std::uint64_t k) -> std::optional<std::string_view> {
    if (!stamps.empty()) return k < stamps.size() ? std::optional(stamps[k]) : std::nullopt;
    if (!(*bars)[k].timestamp) return std::nullopt;
    return std::string_view(*(*bars)[k].timestamp);
  };
  // With more than one worker, part 0 reads the bars while part 1 builds the candidates. With one
  // worker there is a single part, which does both in turn.
  lorvic::run_parts(workers > 1 ? 2 : 1, [&](std::size_t k) {
    if (k == 0) {
      lorvic::BarsOptions options = *read;
      options.workers = workers;
      options.stamps = &stamps;
      options.times = &times;
      if (args.holdout) options.fingerprint = &inputs.bars_fingerprint_sha256;
      bars = source(options);
      if (bars && !args.holdout) {
        fingerprint_beside =
            workers > 1 && (!stamps.empty() ||
                            std::none_of(bars->begin(), bars->end(), [](const lorvic::Bar& bar) {
                              return bar.timestamp.has_value();
                            }));
        if (!fingerprint_beside) {
          inputs.bars_fingerprint_sha256 = bars_fingerprint(*bars, stamps, {0, bars->size()});
        }
      }
      // Counted before a holdout shortens the bars, so the caller learns how many the source gave.
      if (bars && args.bars_count != nullptr) *args.bars_count = bars->size();
      // The gap is looked for in the whole file, as backtest looks. The
      // reader's own times, where it took them, are those `time` reads.
      if (bars && args.notes != nullptr) {
        // Can wait for the backtests just when the check will not need the bars themselves: there
        // must be views, and one time for each bar.
        gap_beside = workers > 1 && !stamps.empty() && times.size() == bars->size();
      }
      if (bars && args.notes != nullptr && !gap_beside) {
        // The stamps are the file's text, read as the bars were; bars that
        // keep their own timestamps have them in ISO 8601 by now.
        const TimeReader time = [&](std::string_view t) {
          // Follows the way the bars were read: a given date format comes first, then an epoch
          // unit, then the usual reading.
          if (stamps.empty()) return lorvic::parse_timestamp(t);
          if (options.date_format != nullptr)
            return lorvic::parse_with_format(t, *options.date_format);
          if (options.epoch_unit) return lorvic::parse_epoch(t, *options.epoch_unit);
          return lorvic::parse_timestamp(t);
        };
        // The reader's times save parsing the texts again, but they are used just when there is
        // one for each bar.
        auto gap = times.size() == bars->size() && !stamps.empty()
                       ? gap_warning(args.bars_path, times, stamp_text)
                       : gap_warning(args.bars_path, bars->size(), stamp_text, time);
        if (gap) args.notes->push_back("warning: " + *gap);
      }
      // Comes last in this part, because it shortens `*bars`, and the count and the gap check need
      // them all.
      if (bars && args.holdout) held = hold_out(*bars, stamps, *args.holdout);
    }
    // Part 1 does this when there are two parts; a single worker gets here after reading the bars.
    if (k == 1 || workers == 1) {
      // The size of the universe decides, not that of the range: 32767 candidates are built on one
      // thread, 32768 on all workers.
      candidates =
          load_candidates(script->plan, *span, span->universe < kParallelCandidates ? 1 : workers);
    }
  });
  if (!bars) return std::unexpected(std::move(bars.error()));
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // Looked at after the bars' own error: if the bars failed, `hold_out` was not called and `held`
  // is still its default, which counts as success.
  if (args.holdout && !held) return std::unexpected(std::move(held.error()));

  inputs.script_sha256 = canonical_json::sha256_bytes(script->text);
  inputs.fee_bps = *fee;
  inputs.universe = span->universe;
  inputs.start = span->start;
  inputs.end = span->end;

  // Optional so that it can be destroyed before the function ends, beside the making of the
  // output.
  std::optional<CandidateBacktester> backtester;
  // The bars move into the backtester and are read through it from here on. If both series options
  // are set, the per-candidate one wins.
  backtester.emplace(script->plan, std::move(*bars), *fee,
                     args.per_candidate_series ? SeriesSharing::kPerCandidate
                     : args.plain_loop         ? SeriesSharing::kSharedPlainLoop
                                               : SeriesSharing::kShared);
  // Tells the backtests what to collect besides the summaries: figures for the objective and, if
  // blocks are set below, sums for each block.
  MarkedFigures figures{extra->objective.has_value(), std::nullopt};
  if (extra->pbo_blocks) {
    // Counted after the holdout was cut off, so the blocks lie within the search's bars. They
    // start at the first bar the backtest marks, not at bar 0.
    const std::size_t n = backtester->bars().size();
    figures.blocks = block_layout(*extra->pbo_blocks, lorvic::kFirstBar, n);
    // Depends on the number of bars, so it could not be refused along with the other options.
    if (!figures.blocks) {
      return std::unexpected("--pbo: " + std::to_string(n) + " bars mark too few for " +
                             std::to_string(*extra->pbo_blocks) +
                             " blocks of at least 2 bars (the backtest marks bars from bar " +
                             std::to_string(lorvic::kFirstBar) + " on)");
    }
  }
  std::vector<ReturnStatistics> statistics;
  std::vector<BlockSums> block_sums;
  std::expected<std::vector<CandidateSummary>, std::string> summaries;
  std::optional<std::string> gap;
  // Part 0 runs the backtests; part 1, if there is one, takes the fingerprint, looks for gaps, or
  // does both. Each part writes to variables the other leaves alone.
  lorvic::run_parts(fingerprint_beside || gap_beside ? 2 : 1, [&](std::size_t k) {
    if (k == 0) {
      summaries = summarize_candidates(*backtester, *candidates, workers, progress, figures,
                                       statistics, block_sums, cancel);
      return;
    }
    if (fingerprint_beside) {
      // The backtester's bars are the whole file here, because `fingerprint_beside` stays false
      // when there is a holdout.
      const std::span<const lorvic::Bar> all = backtester->bars();
      inputs.bars_fingerprint_sha256 = bars_fingerprint(all, stamps, {0, all.size()});
    }
    // Kept in a local and added to the notes after both parts are done, so the caller's list is
    // not touched from a parallel part.
    if (gap_beside) gap = gap_warning(args.bars_path, times, stamp_text);
  });
  // `gap` is set just when `gap_beside` is, and that requires notes, so the pointer needs no check
  // here.
  if (gap) args.notes->push_back("warning: " + *gap);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  // Read out now because `finish` can run while the backtester is being destroyed. Nothing inside
  // `finish` may use the backtester.
  const double benchmark = backtester->benchmark_return_pct();
  // What is made of the summaries: the choice of the best, the holdout, the
  // table, the CSV or the document.
  const auto finish = [&]() -> CommandResult {
    std::optional<PboResult> pbo;
    // Without candidates there is nothing to compare, so the result is left out.
    if (figures.blocks && !candidates->empty()) {
      pbo = probability_of_overfitting(block_sums, candidates->size(), figures.blocks->blocks,
                                       workers);
    }
    std::vector<RunRecord> records;
    records.reserve(candidates->size());
    for (std::size_t k = 0; k < candidates->size(); ++k) {
      // Records keep the order of the candidates, so position `k` means the same one in the
      // summaries. The parameters are moved out, which leaves `candidates` good for little more
      // than its size.
      lorvic::SweepCandidate& c = (*candidates)[k];
      records.push_back({c.index, std::move(c.params), (*summaries)[k]});
    }
    // Chosen from the search's bars alone, before the holdout is backtested, so the bars kept out
    // have no part in the choice. Without an objective, score decides.
    const std::optional<std::size_t> best =
        select_best_by(records, statistics, extra->objective.value_or(Objective::kScore));
    std::optional<HoldoutResult> holdout;
    if (args.holdout) {
      auto result = backtest_holdout(script->plan, std::move(held->read), held->range,
                                     std::move(held->fingerprint), *fee, records, best,
                                     args.holdout_all, workers);
      if (!result) return std::unexpected(std::move(result.error()));
      holdout = std::move(*result);
    }
    // Points to `holdout` and `pbo`, which live until `finish` returns; a null pointer stands for
    // a part that was not asked for.
    const RunExtras extras{extra->objective, statistics, holdout ? &*holdout : nullptr,
                           figures.blocks,   block_sums, pbo ? &*pbo : nullptr};
    // The table comes first if both were asked for. The bars' fingerprint goes into the document
    // alone.
    if (args.table) return run_table_text(benchmark, records, best, *top);
    if (args.csv) return run_csv_text(records, best, *top, swept_params(script->plan));
    return run_document_text(inputs, benchmark, records, best, {}, workers, extras);
  };
  // The session's memory (its series, some megabytes of pages to give back)
  // is given back beside all of that.
  CommandResult result;
  // With more than one worker, the output is made while the backtester is destroyed; with one, the
  // output comes first and the destruction follows in the same part.
  lorvic::run_parts(workers > 1 ? 2 : 1, [&](std::size_t k) {
    if (k == 0) result = finish();
    if (k == 1 || workers == 1) backtester.reset();
  });
  return result;
}

}  // namespace

}  // namespace lorvic_author
