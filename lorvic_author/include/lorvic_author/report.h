// The HTML report of a run: one self-contained file (inline CSS and SVG, no
// script, nothing fetched; a content security policy forbids any load) that
// opens offline in any browser.
//
// It shows the run's inputs and fingerprints, a heatmap of the quality
// score over two swept parameters (the best score of each cell), the best
// candidate's price with its entries and exits, its equity beside buy and
// hold and its drawdown per bar, its analysis, monthly returns and trades
// (the whole list as a CSV download), and the 20 best candidates. Every
// text that comes from the script or the data is HTML-escaped. A pure
// function of its input.
//
// Its size does not grow with the bars: series are drawn at the chart's
// pixel resolution (the lowest and highest bar of each pixel column, so no
// spike is lost), held stretches and trade markers are merged per pixel
// column past a few hundred trades. The trade list's CSV holds every trade
// up to kTradesDownloadBytes of the page, the first ones past that, with the
// command that writes them all. A run with statistics adds them and the
// deflated Sharpe ratio; one with a holdout sets in-sample figures against
// out-of-sample ones and draws the best on the held-out bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lorvic_author/deflated_sharpe.h"
#include "lorvic_author/equity_curve.h"
#include "lorvic_author/results_format.h"
#include "lorvic_author/return_statistics.h"
#include "lorvic_cuda_engine/index_ranges.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/timestamps.h"

namespace lorvic_author {

// The most bytes of the page the trades' CSV download takes.
inline constexpr std::size_t kTradesDownloadBytes = std::size_t{1} << 20;

// The best candidate at one bar.
struct ReportPoint {
  std::optional<std::string> timestamp;  // as the bars file gives it
  double close = 0.0;
  bool in_position = false;
  double equity = 0.0;
  std::optional<lorvic::Instant> time;  // the timestamp read as a time, when it reads as one
};

// A run with --objective: what the best was chosen by, its per-bar
// statistics and the deflated Sharpe ratio of it among the candidates.
struct ReportStatistics {
  std::string objective;
  ReturnStatistics best;
  DeflatedSharpe deflated;
};

// A run with --holdout: the candidates backtested on the held-out bars.
struct ReportHoldout {
  lorvic::IndexRange bars;        // the held-out bars of the file
  std::uint64_t warmup_bars = 0;  // read before them
  double benchmark_return_pct = 0.0;
  // Out of sample, one per candidate backtested there (the best marked),
  // and the same candidates in sample, in the same order.
  std::vector<ResultRow> out_of_sample;
  std::vector<ReturnStatistics> out_of_sample_statistics;
  std::vector<ResultRow> in_sample;
  std::vector<ReturnStatistics> in_sample_statistics;
  std::vector<ReportPoint> curve;     // the best, one point per held-out bar
  std::vector<lorvic::Trade> trades;  // its trades, bar indices into `curve`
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
  std::optional<Analysis> analysis;   // the best candidate's, as `backtest` computes it
  std::vector<std::string> notes;     // on the bars: the annualisation chosen, a long gap
  // The command that writes every trade, named when the page's download
  // holds only the first ones (empty: none named).
  std::string all_trades_command;
  std::optional<ReportStatistics> statistics;
  std::optional<ReportHoldout> holdout;
};

// The two parameter names a heatmap uses when none are chosen: the first two
// of the rows (the second empty when there is one).
[[nodiscard]] std::pair<std::string, std::string> default_axes(const std::vector<ResultRow>& rows);

// `text` with & < > " ' written as character references.
[[nodiscard]] std::string html_escape(std::string_view text);

// The style sheet every report page shares.
[[nodiscard]] std::string_view report_style();

// The report, or an error when there are no candidates or an axis names no
// parameter of them.
[[nodiscard]] std::expected<std::string, std::string> render_report(const ReportInput& input);

}  // namespace lorvic_author
