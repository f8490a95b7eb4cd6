#include "lorvic_author/return_statistics.h"

#include <cmath>

#include "lorvic_author/output.h"

namespace lorvic_author {

ReturnStatistics return_statistics(std::span<const double> returns) {
  ReturnStatistics s;
  s.count = returns.size();
  if (returns.empty()) return s;
  const auto n = static_cast<double>(returns.size());
  double mean = 0.0;
  for (double r : returns) mean += r;
  mean /= n;
  s.mean = mean;
  if (returns.size() < 2) return s;
  double squares = 0.0;
  double cubes = 0.0;
  double fourths = 0.0;
  double downside = 0.0;
  for (double r : returns) {
    const double d = r - mean;
    squares += d * d;
    cubes += d * d * d;
    fourths += d * d * d * d;
    if (r < 0.0) downside += r * r;
  }
  const double sd = std::sqrt(squares / (n - 1.0));
  const double dd = std::sqrt(downside / n);
  s.sd = sd;
  if (sd > 0.0) {
    s.sharpe = mean / sd;
    s.skewness = cubes / n / (sd * sd * sd);
    s.kurtosis = fourths / n / (sd * sd * sd * sd);
  }
  if (dd > 0.0) s.sortino = mean / dd;
  return s;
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
    if (objective_text(o) == text) return o;
  }
  return std::nullopt;
}

}  // namespace lorvic_author
