/*
 * Turns per-candidate results into flat rows and prints them as CSV or as an aligned text table.
 * Rows may first pass through use_declared_names, which renames parameters in place, and
 * select_top, which copies out the best scores; both printers then keep the order they are given.
 * CSV numbers go through plain_number, which spells out nan and inf, while the table's metric
 * columns go through metric_text, which prints null for them. No state is kept between calls.
 */
#include "lorvic_author/results_format.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "canonical_json/canonical.h"

namespace lorvic_author {
namespace {

void append_cell(std::string& out, const std::string& cell, std::size_t width, bool right) {
  // The test comes before the subtraction because the sizes are unsigned: a cell wider than
  // `width` gets no padding instead of a huge count.
  const std::string pad(width > cell.size() ? width - cell.size() : 0, ' ');
  out += right ? pad + cell : cell + pad;
}

// As the run's JSON prints metrics: shortest digits, "1.0" for integral values.
std::string metric_text(double d) {
  if (!std::isfinite(d)) return "null";
  std::string out;
  canonical_json::append_double(out, d);
  return out;
}

}  // namespace

std::string csv_field(std::string_view text) {
  // Only text holding a comma, quote or line break is quoted, with inner quotes doubled: a"b
  // becomes "a""b", while ab stays ab.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

ResultRow result_row(std::size_t index, const lorvic::ParamAssignment& params, double score,
                     const lorvic::BacktestMetrics& m, bool best) {
  return {index,    params,         score,          m.pnl_pct,        m.max_drawdown_pct,
          m.trades, m.win_rate_pct, m.equity_final, m.bars_processed, best};
}

std::string plain_number(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Below 1e15 a whole double fits a long long exactly, so 3.0 prints as "3" and -0.0 as "0";
  // larger or fractional values take the shortest-digits path.
  if (v == std::trunc(v) && std::abs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  std::string out;
  canonical_json::append_double(out, v);
  return out;
}

std::string two_decimals(double v) {
  if (!std::isfinite(v)) return plain_number(v);
  // Halves round away from zero, and trailing zeros are not kept: 12.3456 gives 1235 / 100,
  // printed as 12.35, and 2.0 prints as "2".
  return plain_number(std::round(v * 100.0) / 100.0);
}

void use_declared_names(std::vector<ResultRow>& rows, const std::vector<SweptParam>& params) {
  for (ResultRow& row : rows) {
    for (auto& [name, value] : row.params) {
      const auto p = std::find_if(params.begin(), params.end(),
                                  [&](const SweptParam& s) { return s.swept == name; });
      // A name that matches no swept parameter stays as it is.
      if (p != params.end()) name = p->declared;
    }
  }
}

std::vector<ResultRow> select_top(std::span<const ResultRow> rows, std::size_t n) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = rows[a].score;
    const double y = rows[b].score;
    // NaN ranks below every number and equal to another NaN, which keeps the ordering consistent
    // for the sort. Scores {1, nan, 3, 3} give the order 2, 3, 0, 1: ties stay in input order.
    if (std::isnan(y)) return !std::isnan(x);
    return x > y;
  });
  std::vector<ResultRow> out;
  for (std::size_t k = 0; k < order.size() && k < n; ++k) out.push_back(rows[order[k]]);
  return out;
}

std::string results_csv(std::span<const ResultRow> rows) {
  std::vector<std::string> names;
  // The parameter columns are the union of all rows' names, in order of first appearance.
  for (const ResultRow& row : rows) {
    for (const auto& [name, value] : row.params) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::string out = "index,best,qualityScore";
  for (const std::string& name : names) out += "," + csv_field(name);
  out += ",totalReturnPct,maxDrawdownPct,closedTrades,winRatePct,equityFinal,barsProcessed\n";
  for (const ResultRow& row : rows) {
    out += std::to_string(row.index);
    out += row.best ? ",true," : ",false,";
    out += plain_number(row.score);
    for (const std::string& name : names) {
      out += ',';
      for (const auto& [n, value] : row.params) {
        if (n == name) {
          out += plain_number(value);
          // One value per column, so a name repeated within a row cannot shift the cells after it;
          // a row without the name leaves the cell empty.
          break;
        }
      }
    }
    for (const double v : {row.total_return_pct, row.max_drawdown_pct})
      out += "," + plain_number(v);
    out += "," + std::to_string(row.closed_trades);
    for (const double v : {row.win_rate_pct, row.equity_final}) out += "," + plain_number(v);
    out += "," + std::to_string(row.bars_processed) + "\n";
  }
  return out;
}

std::string results_table(std::span<const ResultRow> rows, double benchmark_return_pct,
                          std::size_t total) {
  const std::vector<std::string> header = {"",       "index", "score",  "return %", "max dd %",
                                           "trades", "win %", "equity", "params"};
  std::vector<std::vector<std::string>> cells = {header};
  const ResultRow* best = nullptr;
  for (const ResultRow& row : rows) {
    // Points into `rows`; if several rows are marked, the last one is named in the heading.
    if (row.best) best = &row;
    std::string params;
    for (const auto& [name, value] : row.params) {
      if (!params.empty()) params += ' ';
      params += name + "=" + plain_number(value);
    }
    cells.push_back({row.best ? "*" : "", std::to_string(row.index), metric_text(row.score),
                     metric_text(row.total_return_pct), metric_text(row.max_drawdown_pct),
                     std::to_string(row.closed_trades), metric_text(row.win_rate_pct),
                     metric_text(row.equity_final), params});
  }
  std::vector<std::size_t> width(header.size(), 0);
  for (const auto& line : cells) {
    for (std::size_t col = 0; col < line.size(); ++col)
      width[col] = std::max(width[col], line[col].size());
  }
  std::string out = "benchmark return " + two_decimals(benchmark_return_pct) + " %, " +
                    std::to_string(total) + " candidates";
  // `total` counts all candidates, so the note appears only when `rows` is a selection of them.
  if (rows.size() < total) out += " (top " + std::to_string(rows.size()) + " shown)";
  if (best) out += ", best candidate " + std::to_string(best->index) + " (*)";
  out += '\n';
  for (const auto& line : cells) {
    std::string text;
    for (std::size_t col = 0; col < line.size(); ++col) {
      if (col > 0) text += "  ";
      const bool last = col + 1 == line.size();
      // The marker and the parameters are left-aligned and the columns between them right-aligned.
      // The last column gets width 0, hence no padding.
      append_cell(text, line[col], last ? 0 : width[col], col > 0 && !last);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace lorvic_author
