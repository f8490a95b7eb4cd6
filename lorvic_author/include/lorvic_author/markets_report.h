// The HTML report of a run over several bars files (markets_document.h):
// one self-contained file (inline CSS, no script, nothing fetched) with the
// run's inputs and every market's fingerprint, a heatmap of the objective
// over candidates × symbols (the candidates ranked by the aggregate the run
// ranks by, the best first), and the best candidate's per-symbol table, in
// and (with a holdout) out of sample. The document is read and checked
// (its seal included) and its script and files compared first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lorvic_author/markets_document.h"
#include "lorvic_author/option_values.h"

namespace lorvic_author {

// At most this many candidates are rows of the heatmap: the best ranked.
inline constexpr std::size_t kHeatmapRows = 200;

// What the page shows of one market: the objective of every candidate, and
// the best candidate's record (with its statistics and its held-out record
// when the run has them).
struct MarketReportRow {
  std::vector<std::optional<double>> objective;  // by candidate
  double benchmark_return_pct = 0.0;
  std::optional<RunRecord> best;
  std::optional<ReturnStatistics> best_statistics;
  std::optional<RunRecord> best_held_out;
  std::optional<ReturnStatistics> best_held_out_statistics;
};

// The page, from a read document and one row per market.
[[nodiscard]] std::string markets_report_html(const MarketsDocument& doc,
                                              const std::vector<MarketReportRow>& markets);

struct MarketsReportArgs {
  std::string result_path;
  std::string script_path;
  std::vector<std::string> bars;  // --bars PATH or NAME=PATH: every market's file
  std::optional<std::string> bars_list;
  std::string output_path;
  bool unordered = false;
  BarsArgs read;
};

// Writes the report file; prints one line naming it.
[[nodiscard]] CommandResult run_markets_report(const MarketsReportArgs& args);

}  // namespace lorvic_author
