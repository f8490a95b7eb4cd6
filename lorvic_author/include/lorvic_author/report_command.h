// `lorvic report`: the HTML report of a sealed run result, its seal and
// inputs checked against the script and bars first, its best candidate
// replayed with the engine's per-bar observer for the curve and trades.
#pragma once

#include <optional>
#include <string>

#include "lorvic_author/option_values.h"

namespace lorvic_author {

struct ReportArgs {
  std::string result_path;
  std::string script_path;
  std::string bars_path;
  std::string output_path;
  std::optional<std::string> x_param;
  std::optional<std::string> y_param;
  bool unordered = false;  // --unordered
  BarsArgs read;           // --sort, --columns, --date-format, --epoch-unit
  // A result with gaps is reported, its gaps named in the header; otherwise
  // it is refused (its best may be in a gap).
  bool allow_gaps = false;
  // --periods-per-year: the annualisation of the Sharpe and Sortino ratios
  // (default: read from the bars as `backtest` reads it).
  std::optional<std::string> periods_per_year;
};

// Writes the report file; prints one line naming it.
[[nodiscard]] CommandResult run_report_command(const ReportArgs& args);

}  // namespace lorvic_author
