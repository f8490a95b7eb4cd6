// lorvic report: the HTML report of a sealed run result, its best candidate
// replayed with the engine's per-bar observer for the curve and trades.
#include "lorvic_author/report_command.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <utility>

#include "canonical_json/digest.h"
#include "lorvic_author/bar_periods.h"
#include "lorvic_author/deflated_sharpe.h"
#include "lorvic_author/equity_curve.h"
#include "lorvic_author/input_bounds.h"
#include "lorvic_author/option_values.h"
#include "lorvic_author/out_of_sample.h"
#include "lorvic_author/params_check.h"
#include "lorvic_author/report.h"
#include "lorvic_author/results_format.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_author/script_file.h"
#include "lorvic_author/walkforward_report.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/selection.h"
#include "lorvic_cuda_engine/timestamps.h"

namespace lorvic_author {
namespace {

// A heatmap axis by declared or swept name, as the rows name it (declared).
std::expected<std::string, std::string> axis_name(const std::optional<std::string>& given,
                                                  const std::string& fallback,
                                                  const std::vector<SweptParam>& params,
                                                  std::string_view option) {
  if (!given) return fallback;
  for (const SweptParam& p : params) {
    if (p.declared == *given || p.swept == *given) return p.declared;
  }
  return std::unexpected(std::string(option) + ": `" + *given +
                         "` is no swept parameter; valid names: " + valid_param_names(params));
}

// Where a holdout's backtests read: its warm-up and held-out bars.
struct ReportHoldoutBars {
  IndexRange read;
};
ReportHoldoutBars holdout_bars(const HoldoutResult& h) {
  return {{h.bars.start >= h.warmup_bars ? h.bars.start - h.warmup_bars : 0, h.bars.end}};
}

// A sealed document with the script and the bars it was made from.
struct Sources {
  RunDocument doc;
  LoadedScript script;
  std::vector<lorvic::Bar> bars;
};

// Reads the three files and checks the document's seal and inputs.
// `text`: the result file's bytes.
std::expected<Sources, std::string> read_sources(const ReportArgs& args, std::string_view text) {
  auto doc = read_run_document(args.result_path, text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!seal_matches(*doc)) {
    return std::unexpected(args.result_path +
                           ": the seal does not match: the result was changed after its run");
  }
  auto script = load_script(args.script_path);
  if (!script) return std::unexpected(std::move(script.error()));
  if (canonical_json::sha256_bytes(script->text) != doc->inputs.script_sha256) {
    return std::unexpected(args.result_path + " was not made from " + args.script_path +
                           ": its scriptSha256 differs");
  }
  auto bars = read_fingerprinted_bars(args.bars_path, args.unordered, args.read, 1);
  if (!bars) return std::unexpected(std::move(bars.error()));
  if (bars->fingerprint != doc->inputs.bars_fingerprint_sha256) {
    return std::unexpected(args.result_path + " was not made from " + args.bars_path +
                           ": its barsFingerprintSha256 differs");
  }
  if (doc->holdout) {
    // The held-out bars as the run read them, and the search's before them.
    const ReportHoldoutBars held = holdout_bars(*doc->holdout);
    if (held.read.end != bars->bars.size() || held.read.start > held.read.end) {
      return std::unexpected(args.result_path + ": its holdout does not end at the last bar of " +
                             args.bars_path);
    }
    // Bars read with another date reader carry their times in ISO 8601, not
    // the file's text the run took the fingerprint of; the whole file's
    // fingerprint, checked above, holds the held-out bars then.
    const bool retimed = args.read.date_format || args.read.epoch_unit;
    if (!retimed &&
        bars_fingerprint(bars->bars, {}, held.read) != doc->holdout->bars_fingerprint_sha256) {
      return std::unexpected(args.result_path + " was not made from " + args.bars_path +
                             ": the fingerprint of its held-out bars differs");
    }
  }
  return Sources{std::move(*doc), std::move(*script), std::move(bars->bars)};
}

// The best candidate replayed bar by bar: its metrics, which must be those
// the document holds, and its curve.
std::expected<lorvic::BacktestMetrics, std::string> replay_best(const ReportArgs& args,
                                                                const Sources& src,
                                                                std::vector<lorvic::Bar> bars,
                                                                const RunRecord& record,
                                                                EquityCurve& curve) {
  CandidateBacktester backtester(src.script.plan, std::move(bars), src.doc.inputs.fee_bps);
  auto metrics = backtester.replay(record.params, collect_into(curve));
  if (!metrics) {
    return std::unexpected("candidate " + std::to_string(record.index) +
                           " failed: " + metrics.error().to_string());
  }
  const double benchmark = backtester.benchmark_return_pct();
  const double score = lorvic::strategy_quality_score_v2_for_metrics(*metrics, benchmark);
  if (!same_summary(summarize(*metrics, score), record.summary)) {
    return std::unexpected("the replayed candidate " + std::to_string(record.index) +
                           " differs from " + args.result_path + "; `lorvic verify` lists how");
  }
  return std::move(*metrics);
}

// The best candidate at every bar; bars before the first one the backtest
// covers are flat at the capital.
// `bars` are the curve's from bar `skip` on (the curve's indices count from
// the first of `bars`).
std::vector<ReportPoint> report_curve(const Sources& src, std::span<const lorvic::Bar> bars,
                                      std::span<const std::optional<lorvic::Instant>> times,
                                      const EquityCurve& curve, std::size_t skip = 0) {
  std::vector<ReportPoint> points;
  points.reserve(bars.size() - std::min(skip, bars.size()));
  for (std::size_t k = skip; k < bars.size(); ++k) {
    const lorvic::Bar& bar = bars[k];
    points.push_back({bar.timestamp, bar.close, false, src.script.plan.capital, times[k]});
  }
  for (const lorvic::BarSnapshot& s : curve) {
    if (s.index < skip || s.index - skip >= points.size()) continue;
    points[s.index - skip].in_position = s.in_position;
    points[s.index - skip].equity = s.equity;
  }
  return points;
}

// A shell word as the user can paste it: as it is when plain, else in
// single quotes (a quote inside closed, escaped and reopened).
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `lorvic backtest` of the best with the report's own inputs: it writes
// every trade the page lists.
std::string all_trades_command(const ReportArgs& args, const Sources& src, const ResultRow& best) {
  std::string params = "[";
  for (const auto& [name, value] : best.params) {
    params += (params.size() > 1 ? "," : "") + std::string("[\"") + name + "\"," +
              plain_number(value) + "]";
  }
  params += "]";
  std::string out = "lorvic backtest " + shell_word(args.script_path) + " --bars " +
                    shell_word(args.bars_path) + " --params " + shell_word(params);
  if (src.doc.inputs.fee_bps != 0.0) out += " --fee-bps " + plain_number(src.doc.inputs.fee_bps);
  if (args.unordered) out += " --unordered";
  if (args.read.sort) out += " --sort";
  if (args.read.columns) out += " --columns " + shell_word(*args.read.columns);
  if (args.read.date_format) out += " --date-format " + shell_word(*args.read.date_format);
  if (args.read.epoch_unit) out += " --epoch-unit " + shell_word(*args.read.epoch_unit);
  return out + " --quiet --trades trades.csv";
}

// The figures of a run with statistics: those of its best.
ReportStatistics report_statistics(const RunDocument& doc, std::size_t best) {
  ReportStatistics s;
  s.objective = std::string(objective_text(doc.objective.value_or(Objective::kScore)));
  if (best < doc.statistics.size()) s.best = doc.statistics[best];
  s.deflated = deflated_sharpe(doc.statistics, best);
  return s;
}

// The holdout's candidates out of sample and in sample, and the best
// replayed on the held-out bars (its summary must be the document's).
// `times` are every bar's read times.
std::expected<ReportHoldout, std::string> report_holdout(const ReportArgs& args, const Sources& src,
                                                         const std::vector<SweptParam>& names,
                                                         const BarTimes& times) {
  const HoldoutResult& h = *src.doc.holdout;
  ReportHoldout out;
  out.bars = h.bars;
  out.warmup_bars = h.warmup_bars;
  out.benchmark_return_pct = h.benchmark_return_pct;
  out.out_of_sample = result_rows(h.records, h.best);
  use_declared_names(out.out_of_sample, names);
  out.out_of_sample_statistics = h.statistics;
  for (const RunRecord& r : h.records) {
    const auto at = std::find_if(src.doc.records.begin(), src.doc.records.end(),
                                 [&](const RunRecord& i) { return i.index == r.index; });
    if (at == src.doc.records.end()) {
      return std::unexpected(args.result_path + ": holdout candidate " + std::to_string(r.index) +
                             " is not among the candidates");
    }
    const auto k = static_cast<std::size_t>(at - src.doc.records.begin());
    out.in_sample.push_back(result_rows(std::span(&*at, 1), std::nullopt).front());
    if (k < src.doc.statistics.size()) out.in_sample_statistics.push_back(src.doc.statistics[k]);
  }
  use_declared_names(out.in_sample, names);
  if (!h.best) return out;
  const IndexRange read = holdout_bars(h).read;
  std::vector<lorvic::Bar> bars(src.bars.begin() + static_cast<std::ptrdiff_t>(read.start),
                                src.bars.begin() + static_cast<std::ptrdiff_t>(read.end));
  CandidateBacktester backtester(src.script.plan, bars, src.doc.inputs.fee_bps);
  EquityCurve curve;
  const RunRecord& record = h.records[*h.best];
  auto metrics = backtester.replay(record.params, collect_into(curve));
  if (!metrics) {
    return std::unexpected("candidate " + std::to_string(record.index) +
                           " failed out of sample: " + metrics.error().to_string());
  }
  const double score =
      lorvic::strategy_quality_score_v2_for_metrics(*metrics, backtester.benchmark_return_pct());
  if (!same_summary(summarize(*metrics, score), record.summary)) {
    return std::unexpected("the replayed candidate " + std::to_string(record.index) +
                           " differs out of sample from " + args.result_path);
  }
  out.curve = report_curve(src, bars, std::span(times).subspan(read.start), curve, h.warmup_bars);
  for (lorvic::Trade t : metrics->trade_log) {
    if (t.entry_index < h.warmup_bars || t.exit_index < h.warmup_bars) continue;
    t.entry_index -= h.warmup_bars;
    t.exit_index -= h.warmup_bars;
    out.trades.push_back(std::move(t));
  }
  return out;
}

}  // namespace

CommandResult run_report_command(const ReportArgs& args) {
  auto text = lorvic::read_text_file(args.result_path, kRunResultBound);
  if (!text) return std::unexpected(std::move(text.error()));
  if (is_walkforward_text(*text)) return walkforward_report(args, *text);
  auto src = read_sources(args, *text);
  if (!src) return std::unexpected(std::move(src.error()));
  const RunDocument& doc = src->doc;
  std::string gaps;
  for (const IndexRange& g : doc.gaps) gaps += (gaps.empty() ? "" : ", ") + colon_text(g);
  if (!gaps.empty() && !args.allow_gaps) {
    return std::unexpected(args.result_path + " has gaps (" + gaps +
                           "): no candidate there was run, and its best may be one of them "
                           "(--allow-gaps reports it anyway and names the gaps)");
  }
  // The best as the document marks it: by its objective, when it has one.
  std::optional<std::size_t> best;
  for (std::size_t k = 0; k < doc.best_flags.size(); ++k) {
    if (doc.best_flags[k]) best = k;
  }
  if (!best && !doc.objective) best = select_best(doc.records);
  if (!best) return std::unexpected(args.result_path + " holds no candidates");
  const RunRecord& record = doc.records[*best];
  std::optional<double> per_year;
  if (args.periods_per_year) {
    auto n = periods_per_year_option(*args.periods_per_year);
    if (!n) return std::unexpected(std::move(n.error()));
    per_year = *n;
  }

  const std::vector<SweptParam> names = swept_params(src->script.plan);
  ReportInput input;
  input.candidates = result_rows(doc.records, best);
  use_declared_names(input.candidates, names);
  const auto [x_default, y_default] = default_axes(input.candidates);
  auto x = axis_name(args.x_param, x_default, names, "--x");
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = axis_name(args.y_param, y_default, names, "--y");
  if (!y) return std::unexpected(std::move(y.error()));
  input.x_param = *x;
  input.y_param = *y == *x ? std::string() : *y;

  // A run with a holdout searched the bars before it.
  const std::span<const lorvic::Bar> searched =
      doc.holdout ? std::span(src->bars).first(doc.holdout->bars.start) : std::span(src->bars);
  EquityCurve curve;
  auto metrics = replay_best(args, *src, {searched.begin(), searched.end()}, record, curve);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  input.strategy_name = src->script.plan.name;
  input.benchmark_return_pct = doc.benchmark_return_pct;
  input.trades = metrics->trade_log;
  // The bars' times read once, as backtest reads them.
  const BarTimestamp stamps = timestamps_of(src->bars);
  const BarTimes times = bar_times(src->bars.size(), stamps);
  input.curve = report_curve(*src, searched, times, curve);
  if (!args.periods_per_year) {
    BarPeriods read = bar_periods(std::span(times).first(searched.size()), stamps);
    per_year = read.per_year;
    if (read.note) input.notes.push_back(args.bars_path + ": " + *read.note);
  }
  if (auto gap = gap_warning(args.bars_path, times, stamps)) {
    input.notes.push_back("warning: " + *gap);
  }
  input.analysis = analyse_per_year(curve, *metrics, per_year);
  if (doc.objective) input.statistics = report_statistics(doc, *best);
  if (doc.holdout) {
    auto holdout = report_holdout(args, *src, names, times);
    if (!holdout) return std::unexpected(std::move(holdout.error()));
    input.holdout = std::move(*holdout);
  } else {
    input.all_trades_command = all_trades_command(args, *src, input.candidates[*best]);
  }
  const RunInputs& in = doc.inputs;
  input.inputs = {{"result", args.result_path},
                  {"script", args.script_path},
                  {"bars", args.bars_path + " (" + std::to_string(src->bars.size()) + " bars)"},
                  {"candidates", std::to_string(in.start) + ":" + std::to_string(in.end) + " of " +
                                     std::to_string(in.universe)},
                  {"fee", plain_number(in.fee_bps) + " bp per side"}};
  if (!gaps.empty()) {
    input.inputs.emplace_back("gaps", gaps +
                                          " (not in the result: the best shown is the best of "
                                          "the candidates listed)");
  }
  input.fingerprints = {{"script (SHA-256)", in.script_sha256},
                        {"bars (fingerprint)", in.bars_fingerprint_sha256},
                        {"result (seal)", doc.seal}};
  auto html = render_report(input);
  if (!html) return std::unexpected(std::move(html.error()));
  if (auto written = write_text_file(args.output_path, *html); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return "wrote " + args.output_path + ": best candidate " + std::to_string(record.index) +
         ", score " + plain_number(record.summary.quality_score) +
         (gaps.empty() ? "" : " (of the candidates listed; gaps " + gaps + ")") + "\n";
}

}  // namespace lorvic_author
