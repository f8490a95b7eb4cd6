// What the lorvic tool prints: the JSON forms of plans, sweep candidates and
// scored runs, the human table of a run, and the progress bar.
//
// Every double is printed in the canonical JSON text form (shortest
// round-trip digits, "1.0" for integral values, null when not finite), so
// the same inputs always print the same bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "canonical_json/value.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_cli {

// One backtested candidate of `lorvic run`.
struct ScoredCandidate {
  std::size_t index = 0;  // position in the candidate universe
  lorvic::ParamAssignment params;
  double quality_score = 0.0;
  lorvic::BacktestMetrics metrics;
};

// The canonical text of `value` and a line feed.
[[nodiscard]] std::string json_line(const canonical_json::Value& value);

// A double as canonical JSON text, "null" when it is not finite.
[[nodiscard]] std::string number_text(double d);

// One member per LorvicPlan field under the field's name; absent optionals
// are null, nested records are objects named by their fields.
[[nodiscard]] canonical_json::Value plan_to_json(const lorvic::LorvicPlan& plan);

// [[name, value], ...] in assignment order.
[[nodiscard]] canonical_json::Value assignment_to_json(const lorvic::ParamAssignment& params);

// [{"index": i, "params": [[name, value], ...]}, ...].
[[nodiscard]] canonical_json::Value candidates_to_json(
    std::span<const lorvic::SweepCandidate> candidates);

// {"equityFinal", "totalReturnPct", "maxDrawdownPct", "closedTrades",
// "winRatePct", "barsProcessed"}, taken unchanged from the metrics.
[[nodiscard]] canonical_json::Value metric_summary_to_json(const lorvic::BacktestMetrics& m);

// {"benchmarkReturnPct", "bestIndex", "candidates": [{"best", "index",
// "metrics", "params", "qualityScore"}, ...]} in range order; `best` is a
// position in `scored`, nothing only when `scored` is empty.
[[nodiscard]] canonical_json::Value run_report_to_json(std::span<const ScoredCandidate> scored,
                                                       std::optional<std::size_t> best,
                                                       double benchmark_return_pct);

// A text table of the candidates, highest score first (ties and scores that
// are not numbers keep range order, the latter at the end), the best marked "*".
[[nodiscard]] std::string run_report_table(std::span<const ScoredCandidate> scored,
                                           std::optional<std::size_t> best,
                                           double benchmark_return_pct);

// Redraws a one-line progress bar on `out`; erases it once done == total.
void draw_progress(std::FILE* out, std::size_t done, std::size_t total);

}  // namespace lorvic_cli
