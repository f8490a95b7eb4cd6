// The HTML report of a run: one self-contained file (inline CSS and SVG, no
// script, nothing fetched; a content security policy forbids any load) that
// opens offline in any browser.
//
// It shows the run's inputs and fingerprints, a heatmap of the quality
// score over two swept parameters (the best score of each cell), the best
// candidate's price with its entries and exits, its equity and drawdown per
// bar, and the 20 best candidates. Every text that comes from the script or
// the data is HTML-escaped. A pure function of its input.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lorvic_author/results_format.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic_author {

// The best candidate at one bar.
struct ReportPoint {
  std::optional<std::string> timestamp;  // as the bars file gives it
  double close = 0.0;
  bool in_position = false;
  double equity = 0.0;
};

struct ReportInput {
  std::string strategy_name;
  std::vector<std::pair<std::string, std::string>> inputs;        // label, value
  std::vector<std::pair<std::string, std::string>> fingerprints;  // label, hex digest
  double benchmark_return_pct = 0.0;
  std::vector<ResultRow> candidates;  // every candidate of the run; one marked best
  std::string x_param;                // heatmap columns: a parameter name of the rows
  std::string y_param;                // heatmap rows; empty for a single row
  std::vector<ReportPoint> curve;     // the best candidate, one point per bar
  std::vector<lorvic::Trade> trades;  // the best candidate's trades
};

// The two parameter names a heatmap uses when none are chosen: the first two
// of the rows (the second empty when there is one).
[[nodiscard]] std::pair<std::string, std::string> default_axes(const std::vector<ResultRow>& rows);

// `text` with & < > " ' written as character references.
[[nodiscard]] std::string html_escape(std::string_view text);

// The report, or an error when there are no candidates or an axis names no
// parameter of them.
[[nodiscard]] std::expected<std::string, std::string> render_report(const ReportInput& input);

}  // namespace lorvic_author
