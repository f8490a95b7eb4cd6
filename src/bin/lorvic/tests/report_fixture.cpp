// Test-only driver of the report renderer: runs a script's candidates on a
// bars file through the engine and writes the HTML report of the run.
//
//   lorvic_report_fixture SCRIPT BARS UNIVERSE OUT.html
//
// Prints "{best index} {best score}" on stdout. The best candidate's per-bar
// curve is rebuilt here from its trade log with the backtest's position
// arithmetic (fills at the close, the size share of the cash); the tool's
// report command takes it from the engine instead.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bars_file.h"
#include "canonical_json/digest.h"
#include "commands.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/selection.h"
#include "lorvic_cuda_engine/sweep.h"
#include "numbers.h"
#include "report.h"

namespace {

using lorvic_cli::ReportPoint;

// The trades must be in entry order without overlap. `next` moves on only when its trade's entry
// bar comes up while nothing is open, so a trade that is passed over also holds back those behind
// it.
std::vector<ReportPoint> rebuild_curve(const lorvic::LorvicPlan& plan,
                                       const std::vector<lorvic::Bar>& bars,
                                       const std::vector<lorvic::Trade>& trades) {
  // Clamped to the range 0 to 1, so a plan asking for 1.5 invests all the cash and a negative size
  // invests nothing.
  const double size = std::min(std::max(plan.position_size, 0.0), 1.0);
  double cash = plan.capital;
  double units = 0.0;
  std::size_t next = 0;
  const lorvic::Trade* open = nullptr;
  std::vector<ReportPoint> curve;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    auto close_if_due = [&] {
      if (open && open->exit_index == i) {
        cash = cash + units * open->exit_price;
        units = 0.0;
        open = nullptr;
      }
    };
    // Closing comes before opening so that a trade may enter on the very bar where the previous
    // one exits, and its allocation then uses the cash from that exit.
    close_if_due();
    if (!open && next < trades.size() && trades[next].entry_index == i) {
      open = &trades[next++];
      const double alloc = size * cash;
      const bool is_long = open->side == "long";
      // A short adds its sale proceeds to the cash and holds negative units. With 10000 in cash,
      // size 0.5 and entry at 100, a long leaves 5000 and 50 units, while a short leaves 15000 and
      // -50 units. An exit at 110 then gives 10500 and 9500.
      cash = is_long ? cash - alloc : cash + alloc;
      units = (is_long ? alloc : -alloc) / open->entry_price;
    }
    // The second call settles a trade that exits on its own entry bar. Without it the trade would
    // stay open to the end, since its exit index is not met again.
    close_if_due();
    // The point is taken after the bar's fills, so the exit bar counts as out of the market and
    // its equity is plain cash.
    curve.push_back({bars[i].timestamp, bars[i].close, units != 0.0, units * bars[i].close + cash});
  }
  return curve;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "lorvic_report_fixture: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: lorvic_report_fixture SCRIPT BARS UNIVERSE OUT.html");
  const std::string script_path = argv[1], bars_path = argv[2], out_path = argv[4];
  const auto universe = lorvic_cli::parse_unsigned(argv[3]);
  if (!universe) return fail("bad universe");
  auto script = lorvic_cli::read_text_file(script_path);
  if (!script) return fail(script.error());
  auto bars_text = lorvic_cli::read_text_file(bars_path);
  if (!bars_text) return fail(bars_text.error());
  auto plan = lorvic::parse_lorvic_plan(*script);
  if (!plan) return fail(plan.error().to_string());
  auto bars = lorvic_cli::bars_from_file_text(bars_path, *bars_text);
  if (!bars) return fail(bars.error());
  auto candidates = lorvic::build_param_sweep_candidate_range(*plan, *universe, 0, *universe);
  if (!candidates) return fail(candidates.error().to_string());

  lorvic_cli::ReportInput input;
  input.strategy_name = plan->name;
  // Needed before the loop, because each candidate's score is measured with this return.
  input.benchmark_return_pct = lorvic::benchmark_return_pct(*bars);
  lorvic::BacktestRequest request;
  request.bars = *bars;
  std::size_t best = 0;
  std::vector<lorvic::BacktestMetrics> runs;
  for (const lorvic::SweepCandidate& c : *candidates) {
    request.plan = lorvic::apply_sweep_params_to_plan(*plan, c.params);
    auto metrics = lorvic::run_cpu_reference(request);
    if (!metrics) return fail(metrics.error().to_string());
    const double score =
        lorvic::strategy_quality_score_v2_for_metrics(*metrics, input.benchmark_return_pct);
    input.candidates.push_back(lorvic_cli::result_row(c.index, c.params, score, *metrics, false));
    // The row is pushed first, so `best` already points at a valid row on the first pass. The
    // strict comparison keeps the earliest of equal scores. `best` is a position in the vectors,
    // not a candidate's index.
    if (score > input.candidates[best].score) best = input.candidates.size() - 1;
    runs.push_back(std::move(*metrics));
  }
  input.candidates[best].best = true;
  // The renaming must precede the choice of axes, so that the axes carry the same names as the
  // rows.
  lorvic_cli::use_declared_names(input.candidates, lorvic_cli::swept_params(*plan));
  std::tie(input.x_param, input.y_param) = lorvic_cli::default_axes(input.candidates);
  // The parameters come from the engine's candidates, not from the report rows, whose names have
  // just been changed to the declared ones.
  const lorvic::LorvicPlan best_plan =
      lorvic::apply_sweep_params_to_plan(*plan, (*candidates)[best].params);
  input.trades = runs[best].trade_log;
  input.curve = rebuild_curve(best_plan, *bars, input.trades);
  // The rebuilt curve must end where the engine's run ended.
  if (std::abs(input.curve.back().equity - runs[best].equity_final) > 0.005) {
    // Stopping here leaves the output file untouched. The tolerance is absolute: a gap of 0.004
    // passes and one of 0.01 fails.
    return fail("rebuilt equity " + std::to_string(input.curve.back().equity) +
                " differs from the run's " + std::to_string(runs[best].equity_final));
  }
  input.inputs = {
      {"script", script_path},
      {"bars", bars_path + " (" + std::to_string(bars->size()) + " bars)"},
      {"candidates", "0:" + std::to_string(*universe) + " of " + std::to_string(*universe)},
      {"fee", "0 bp per side"}};
  input.fingerprints = {{"script", canonical_json::sha256_bytes(*script)},
                        {"bars", canonical_json::sha256_bytes(*bars_text)}};
  auto html = lorvic_cli::render_report(input);
  if (!html) return fail(html.error());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the result line is printed.
  std::ofstream(out_path, std::ios::binary) << *html;
  const lorvic_cli::ResultRow& b = input.candidates[best];
  std::printf("%zu %s\n", b.index, lorvic_cli::plain_number(b.score).c_str());
  return 0;
}
