/*
 * Builds what the tool prints, as canonical_json values, plain text or a progress line. The JSON
 * side works bottom up: small helpers turn lists, optionals and nested records into values, the
 * public converters put those into objects, and json_line turns a finished value into text. The
 * table side takes the same scored candidates but prints its doubles through number_text, so that
 * a score is spelled alike in both. No function keeps state between calls, and the scored
 * candidates are only read.
 */
#include "output.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"

namespace lorvic_cli {
namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

Value texts(const std::vector<std::string>& list) {
  Array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// An absent optional becomes a default Value, which prints as null, so the key stays in the object
// and a reader can tell absent from zero.
Value optional_number(const std::optional<double>& v) { return v ? Value::number(*v) : Value(); }

// Counts take the unsigned path rather than Value::number, so 30 bars print as 30 and not as the
// double 30.0.
Value optional_count(const std::optional<std::uint64_t>& v) {
  return v ? Value::unsigned_int(*v) : Value();
}

Value exit_rules_to_json(const lorvic::ExplicitExitRules& rules) {
  Object o;
  o["exit_conditions"] = texts(rules.exit_conditions);
  o["short_exit_conditions"] = texts(rules.short_exit_conditions);
  o["signal_exit"] = rules.signal_exit ? Value(*rules.signal_exit) : Value();
  return o;
}

Value param_spec_to_json(const lorvic::ParamSpec& param) {
  Object o;
  o["name"] = param.name;
  o["min"] = Value::number(param.min);
  o["max"] = Value::number(param.max);
  o["default_value"] = Value::number(param.default_value);
  o["integer"] = param.integer;
  return o;
}

Value source_bindings_to_json(const lorvic::SourceBindings& b) {
  Array grouped;
  for (const lorvic::GroupedSection& g : b.grouped_sections) {
    Object o;
    o["section"] = g.section;
    o["expression"] = g.expression;
    o["flattened"] = g.flattened;
    grouped.emplace_back(std::move(o));
  }
  Object o;
  o["grouped_sections"] = std::move(grouped);
  o["bound_params"] = texts(b.bound_params);
  o["entry_sources"] = texts(b.entry_sources);
  o["short_entry_sources"] = texts(b.short_entry_sources);
  o["exit_sources"] = texts(b.exit_sources);
  o["short_exit_sources"] = texts(b.short_exit_sources);
  return o;
}

std::string assignment_text(const lorvic::ParamAssignment& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // The text is empty only before the first pair, so pairs are joined without a leading blank,
    // as in `a=4.5 b=20.25`.
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += number_text(value);
  }
  return out;
}

// Pads `cell` to `width`: numbers to the right, text to the left.
void append_cell(std::string& out, const std::string& cell, std::size_t width, bool right) {
  // Sizes are unsigned, so the difference is taken only when the cell is narrower than the column;
  // otherwise it would wrap to a huge pad. A width of 0 therefore means no padding.
  const std::string pad(width > cell.size() ? width - cell.size() : 0, ' ');
  out += right ? pad + cell : cell + pad;
}

}  // namespace

std::string json_line(const Value& value) {
  std::string out = canonical_json::to_text(value);
  out += '\n';
  return out;
}

std::string number_text(double d) {
  // Infinities and NaN have no JSON number form and are caught before append_double is reached.
  if (!std::isfinite(d)) return "null";
  std::string out;
  canonical_json::append_double(out, d);
  return out;
}

Value plan_to_json(const lorvic::LorvicPlan& plan) {
  Object o;
  o["name"] = plan.name;
  o["asset"] = plan.asset;
  o["timeframe"] = plan.timeframe;
  o["capital"] = Value::number(plan.capital);
  o["entry_conditions"] = texts(plan.entry_conditions);
  o["short_entry_conditions"] = texts(plan.short_entry_conditions);
  o["position_size"] = Value::number(plan.position_size);
  o["take_profit_pct"] = optional_number(plan.take_profit_pct);
  o["stop_loss_pct"] = optional_number(plan.stop_loss_pct);
  o["timeout_bars"] = optional_count(plan.timeout_bars);
  o["trailing_stop_pct"] = optional_number(plan.trailing_stop_pct);
  o["cooldown_bars"] = optional_count(plan.cooldown_bars);
  o["signal_exit_on_entry_failure"] = plan.signal_exit_on_entry_failure;
  o["stop_loss_atr_multiple"] = optional_number(plan.stop_loss_atr_multiple);
  o["stop_loss_atr_period"] = optional_count(plan.stop_loss_atr_period);
  o["take_profit_atr_multiple"] = optional_number(plan.take_profit_atr_multiple);
  o["take_profit_atr_period"] = optional_count(plan.take_profit_atr_period);
  o["exit_rules"] = exit_rules_to_json(plan.exit_rules);
  Array params;
  for (const lorvic::ParamSpec& param : plan.params) params.push_back(param_spec_to_json(param));
  o["params"] = std::move(params);
  // The optional is tested before it is dereferenced; a plan without bindings keeps the key with
  // null.
  o["source_bindings"] =
      plan.source_bindings ? source_bindings_to_json(*plan.source_bindings) : Value();
  return o;
}

Value assignment_to_json(const lorvic::ParamAssignment& params) {
  Array out;
  out.reserve(params.size());
  for (const auto& [name, value] : params)
    out.emplace_back(Array{Value(name), Value::number(value)});
  return out;
}

Value candidates_to_json(std::span<const lorvic::SweepCandidate> candidates) {
  Array out;
  out.reserve(candidates.size());
  for (const lorvic::SweepCandidate& c : candidates) {
    Object o;
    o["index"] = Value::unsigned_int(c.index);
    o["params"] = assignment_to_json(c.params);
    out.emplace_back(std::move(o));
  }
  return out;
}

Value metric_summary_to_json(const lorvic::BacktestMetrics& m) {
  Object o;
  o["equityFinal"] = Value::number(m.equity_final);
  o["totalReturnPct"] = Value::number(m.pnl_pct);
  o["maxDrawdownPct"] = Value::number(m.max_drawdown_pct);
  o["closedTrades"] = Value::unsigned_int(m.trades);
  o["winRatePct"] = Value::number(m.win_rate_pct);
  o["barsProcessed"] = Value::unsigned_int(m.bars_processed);
  return o;
}

Value run_report_to_json(std::span<const ScoredCandidate> scored, std::optional<std::size_t> best,
                         double benchmark_return_pct) {
  Array records;
  records.reserve(scored.size());
  for (std::size_t k = 0; k < scored.size(); ++k) {
    const ScoredCandidate& c = scored[k];
    Object o;
    // Compares the optional with a position: an empty `best` equals no k, so every record then
    // says false.
    o["best"] = best == k;
    o["index"] = Value::unsigned_int(c.index);
    o["params"] = assignment_to_json(c.params);
    o["qualityScore"] = Value::number(c.quality_score);
    o["metrics"] = metric_summary_to_json(c.metrics);
    records.emplace_back(std::move(o));
  }
  Object report;
  report["benchmarkReturnPct"] = Value::number(benchmark_return_pct);
  // `best` is a position in `scored`, while the report names the candidate's own index. With
  // candidates 5 to 24 and best at position 3, bestIndex is 8. The position must lie inside
  // `scored`.
  report["bestIndex"] = best ? Value::unsigned_int(scored[*best].index) : Value();
  report["candidates"] = std::move(records);
  return report;
}

std::string run_report_table(std::span<const ScoredCandidate> scored,
                             std::optional<std::size_t> best, double benchmark_return_pct) {
  // Positions are sorted instead of records, so the caller's data stays as it is and `best == k`
  // still compares like with like after the sort.
  std::vector<std::size_t> order(scored.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = scored[a].quality_score;
    const double y = scored[b].quality_score;
    // A plain `x > y` is false both ways for NaN, which would make NaN equal to every score and
    // break the ordering std::stable_sort requires. Here each number goes before NaN, and two NaN
    // scores are equal and keep their order.
    if (std::isnan(y)) return !std::isnan(x);
    return x > y;
  });

  const std::vector<std::string> header = {"",       "index", "score",  "return %", "max dd %",
                                           "trades", "win %", "equity", "params"};
  std::vector<std::vector<std::string>> rows;
  rows.push_back(header);
  for (std::size_t k : order) {
    const ScoredCandidate& c = scored[k];
    rows.push_back({best == k ? "*" : "", std::to_string(c.index), number_text(c.quality_score),
                    number_text(c.metrics.pnl_pct), number_text(c.metrics.max_drawdown_pct),
                    std::to_string(c.metrics.trades), number_text(c.metrics.win_rate_pct),
                    number_text(c.metrics.equity_final), assignment_text(c.params)});
  }
  // The header is the first row, so its titles count towards the column widths as well.
  std::vector<std::size_t> width(header.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t col = 0; col < row.size(); ++col)
      width[col] = std::max(width[col], row[col].size());
  }

  std::string out = "benchmark return " + number_text(benchmark_return_pct) + " %, " +
                    std::to_string(scored.size()) + " candidates";
  if (best) out += ", best candidate " + std::to_string(scored[*best].index) + " (*)";
  out += '\n';
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t col = 0; col < row.size(); ++col) {
      if (col > 0) line += "  ";
      const bool last = col + 1 == row.size();
      // The mark and the params are set to the left and the columns between them to the right. The
      // last column gets no padding; the trim below removes the blanks left behind when its cell
      // is empty.
      append_cell(line, row[col], last ? 0 : width[col], col > 0 && !last);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

void draw_progress(std::FILE* out, std::size_t done, std::size_t total) {
  if (total == 0) return;
  // Returns to the start of the line and erases it, so that later output does not begin behind a
  // finished bar.
  if (done >= total) {
    std::fputs("\r\x1b[2K", out);
    std::fflush(out);
    return;
  }
  constexpr std::size_t kWidth = 30;
  // Multiplying before the integer division keeps the fraction: 7 of 20 gives 210 / 20 = 10 marks
  // and 20 dots. As done is below total here, the result stays under kWidth and the subtraction
  // below cannot wrap.
  const std::size_t filled = done * kWidth / total;
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  std::fprintf(out, "\rbacktesting [%s] %zu/%zu", bar.c_str(), done, total);
  std::fflush(out);
}

}  // namespace lorvic_cli
