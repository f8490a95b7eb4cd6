// Run results as people look at them: a CSV file with a row per candidate,
// the best N candidates, and the text table. Pure functions over a small
// row record, so any producer of scored candidates can print them.
//
// Numbers are printed plainly: integral values without a fraction ("3", not
// "3.0"), others in their shortest round-trip digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_author/params_check.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {

// One scored candidate of a run.
struct ResultRow {
  std::size_t index = 0;           // position in the candidate universe
  lorvic::ParamAssignment params;  // (name, value) in dimension order
  double score = 0.0;              // the quality score
  double total_return_pct = 0.0;
  double max_drawdown_pct = 0.0;
  std::uint64_t closed_trades = 0;
  double win_rate_pct = 0.0;
  double equity_final = 0.0;
  std::uint64_t bars_processed = 0;
  bool best = false;
};

// A row from a candidate's metrics.
[[nodiscard]] ResultRow result_row(std::size_t index, const lorvic::ParamAssignment& params,
                                   double score, const lorvic::BacktestMetrics& metrics, bool best);

// "3" for 3.0, "-10000" for -10000.0, "0.1" for 0.1, "1e+16" past 15
// digits; "nan", "inf" and "-inf" for the values that are not finite.
[[nodiscard]] std::string plain_number(double v);

// v rounded to two decimals (halves away from zero), printed plainly.
[[nodiscard]] std::string two_decimals(double v);

// Renames each row's parameters from their swept names to the names the
// script declares them under; names without a declaration stay.
void use_declared_names(std::vector<ResultRow>& rows, const std::vector<SweptParam>& params);

// The `n` highest-scoring rows, highest first; equal scores keep their
// order, and scores that are not numbers come last.
[[nodiscard]] std::vector<ResultRow> select_top(std::span<const ResultRow> rows, std::size_t n);

// A text as one CSV field (RFC 4180): quoted, its quotes doubled, when it
// holds a comma, a quote or a line end; as it is otherwise.
[[nodiscard]] std::string csv_field(std::string_view text);

// CSV (RFC 4180, "\n" line ends): the header
// index,best,qualityScore,{param names...},totalReturnPct,maxDrawdownPct,
// closedTrades,winRatePct,equityFinal,barsProcessed and a line per row in
// the given order. Parameter columns are named as the rows name them, in
// first-seen order; a row without one leaves its cell empty.
[[nodiscard]] std::string results_csv(std::span<const ResultRow> rows);

// The text table of `rows` in the given order, the best marked "*", under a
// title with the benchmark to two decimals; `total` is the number of
// candidates of the run ("(top N shown)" when rows are fewer).
[[nodiscard]] std::string results_table(std::span<const ResultRow> rows,
                                        double benchmark_return_pct, std::size_t total);

}  // namespace lorvic_author
