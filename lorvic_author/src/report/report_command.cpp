// lorvic report: the HTML report of a sealed run result, its best candidate
// replayed with the engine's per-bar observer for the curve and trades.
#include "lorvic_author/report_command.h"

#include <algorithm>
#include <utility>

#include "canonical_json/digest.h"
#include "lorvic_author/equity_curve.h"
#include "lorvic_author/input_bounds.h"
#include "lorvic_author/option_values.h"
#include "lorvic_author/params_check.h"
#include "lorvic_author/report.h"
#include "lorvic_author/results_format.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_author/script_file.h"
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

// A sealed document with the script and the bars it was made from.
struct Sources {
  RunDocument doc;
  LoadedScript script;
  std::vector<lorvic::Bar> bars;
};

// Reads the three files and checks the document's seal and inputs.
std::expected<Sources, std::string> read_sources(const ReportArgs& args) {
  auto text = lorvic::read_text_file(args.result_path, kRunResultBound);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = read_run_document(args.result_path, *text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!seal_matches(*doc)) {
    return std::unexpected(args.result_path +
                           ": the seal does not match: the result was changed after its run");
  }
  // Its metrics are of the bars before the holdout, which a replay on the
  // whole file would not reproduce.
  if (doc->holdout) {
    return std::unexpected(args.result_path +
                           ": holds `holdout` (a run with --holdout); the report covers only runs "
                           "without one");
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
  return Sources{std::move(*doc), std::move(*script), std::move(bars->bars)};
}

// The best candidate replayed bar by bar: its metrics, which must be those
// the document holds, and its curve.
std::expected<lorvic::BacktestMetrics, std::string> replay_best(const ReportArgs& args,
                                                                const Sources& src,
                                                                const RunRecord& record,
                                                                EquityCurve& curve) {
  CandidateBacktester backtester(src.script.plan, src.bars, src.doc.inputs.fee_bps);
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
std::vector<ReportPoint> report_curve(const Sources& src, const EquityCurve& curve) {
  std::vector<ReportPoint> points;
  points.reserve(src.bars.size());
  for (const lorvic::Bar& bar : src.bars) {
    points.push_back({bar.timestamp, bar.close, false, src.script.plan.capital,
                      bar.timestamp ? lorvic::parse_timestamp(*bar.timestamp) : std::nullopt});
  }
  for (const lorvic::BarSnapshot& s : curve) {
    if (s.index >= points.size()) continue;
    points[s.index].in_position = s.in_position;
    points[s.index].equity = s.equity;
  }
  return points;
}

}  // namespace

CommandResult run_report_command(const ReportArgs& args) {
  auto src = read_sources(args);
  if (!src) return std::unexpected(std::move(src.error()));
  const RunDocument& doc = src->doc;
  std::string gaps;
  for (const IndexRange& g : doc.gaps) gaps += (gaps.empty() ? "" : ", ") + colon_text(g);
  if (!gaps.empty() && !args.allow_gaps) {
    return std::unexpected(args.result_path + " has gaps (" + gaps +
                           "): no candidate there was run, and its best may be one of them "
                           "(--allow-gaps reports it anyway and names the gaps)");
  }
  const auto best = select_best(doc.records);
  if (!best) return std::unexpected(args.result_path + " holds no candidates");
  const RunRecord& record = doc.records[*best];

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

  EquityCurve curve;
  auto metrics = replay_best(args, *src, record, curve);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  input.strategy_name = src->script.plan.name;
  input.benchmark_return_pct = doc.benchmark_return_pct;
  input.trades = metrics->trade_log;
  input.curve = report_curve(*src, curve);
  input.analysis = analyse(curve, *metrics, bar_interval_seconds(src->bars));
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
  if (doc.pbo) input.pbo = &*doc.pbo;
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
