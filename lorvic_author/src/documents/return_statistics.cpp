/*
 * Computes the moments and risk ratios of a return series whose zero returns may be given as
 * counted runs instead of values. One pass yields the mean, a second the powers of the deviations,
 * with add_repeated standing in for the additions of each zero run. The rest derives a profit
 * factor, writes the figures as JSON and maps objectives to and from their text.
 */
#include "lorvic_author/return_statistics.h"

#include <cmath>

#include "lorvic_author/output.h"
#include "lorvic_author/repeated_sum.h"

namespace lorvic_author {

ReturnStatistics return_statistics(std::span<const double> returns) {
  return return_statistics(returns, {});
}

ReturnStatistics return_statistics(std::span<const double> values, std::span<const ZeroRun> zeros) {
  ReturnStatistics s;
  s.count = values.size();
  for (const ZeroRun& z : zeros) s.count += z.count;
  if (s.count == 0) return s;
  const auto n = static_cast<double>(s.count);
  // A return is never -0 (q - 1 is +0 at q = 1), so neither is this sum,
  // and adding a zero leaves it as it is.
  double mean = 0.0;
  for (double r : values) mean += r;
  mean /= n;
  s.mean = mean;
  // A single return has a mean but no spread: n - 1 would be 0 below.
  if (s.count < 2) return s;
  double squares = 0.0;
  double cubes = 0.0;
  double fourths = 0.0;
  double downside = 0.0;
  const auto add = [&](double r) {
    const double d = r - mean;
    squares += d * d;
    cubes += d * d * d;
    fourths += d * d * d * d;
    if (r < 0.0) downside += r * r;
  };
  const auto add_zeros = [&](std::uint64_t count) {
    const double d = 0.0 - mean;
    // Every zero has the same deviation, so a run is one term added `count` times. Downside is
    // left out, since a zero is not below zero.
    squares = add_repeated(squares, d * d, count);
    cubes = add_repeated(cubes, d * d * d, count);
    fourths = add_repeated(fourths, d * d * d * d, count);
  };
  std::size_t z = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Runs with `before` <= k are added ahead of values[k], the order the written-out series would
    // have; rounding depends on it. This needs `zeros` sorted by `before`.
    for (; z < zeros.size() && zeros[z].before <= k; ++z) add_zeros(zeros[z].count);
    add(values[k]);
  }
  for (; z < zeros.size(); ++z) add_zeros(zeros[z].count);
  // The deviation divides by n - 1, the other averages by n. Returns {1, 3} give mean 2, squares
  // 2, sd 1.414 and sharpe 1.414.
  const double sd = std::sqrt(squares / (n - 1.0));
  const double dd = std::sqrt(downside / n);
  s.sd = sd;
  // Equal returns give sd 0, and the ratios then stay unset.
  if (sd > 0.0) {
    s.sharpe = mean / sd;
    s.skewness = cubes / n / (sd * sd * sd);
    s.kurtosis = fourths / n / (sd * sd * sd * sd);
  }
  if (dd > 0.0) s.sortino = mean / dd;
  return s;
}

std::optional<double> profit_factor_of(std::span<const double> results_pct) {
  double gains = 0.0;
  double losses = 0.0;
  for (const double r : results_pct) {
    if (r > 0.0) gains += r;
    if (r < 0.0) losses -= r;
  }
  // Without a loss there is no ratio, however large the gains; {2, -1, 3} gives 5 / 1 = 5.
  if (losses > 0.0) return gains / losses;
  return std::nullopt;
}

canonical_json::Value statistics_to_json(const ReturnStatistics& s) {
  using canonical_json::Value;
  canonical_json::Object o;
  o["count"] = Value::unsigned_int(s.count);
  o["kurtosis"] = optional_number(s.kurtosis);
  o["mean"] = optional_number(s.mean);
  o["profitFactor"] = optional_number(s.profit_factor);
  o["sd"] = optional_number(s.sd);
  o["sharpe"] = optional_number(s.sharpe);
  o["skewness"] = optional_number(s.skewness);
  o["sortino"] = optional_number(s.sortino);
  return Value(std::move(o));
}

std::string_view objective_text(Objective o) {
  switch (o) {
    case Objective::kScore:
      return "score";
    case Objective::kSharpe:
      return "sharpe";
    case Objective::kReturn:
      return "return";
    case Objective::kProfitFactor:
      return "profit_factor";
  }
  return "score";
}

std::optional<Objective> objective_from_text(std::string_view text) {
  for (Objective o :
       {Objective::kScore, Objective::kSharpe, Objective::kReturn, Objective::kProfitFactor}) {
    // Searching through objective_text keeps each spelling in one place; the match is exact,
    // including case.
    if (objective_text(o) == text) return o;
  }
  return std::nullopt;
}

}  // namespace lorvic_author
