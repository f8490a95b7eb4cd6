/*
 * Gathers the per-bar snapshots of a backtest and derives CSV text, returns and summary figures
 * from them and the trade log. collect_into supplies the observer that fills the curve during a
 * run, so the other functions are for use once the run is over. bar_returns feeds both
 * curve_statistics, which stays per bar, and analyse_per_year, which scales its ratios to a year;
 * profit factors come from the trades instead.
 */
#include "lorvic_author/equity_curve.h"

#include <algorithm>
#include <cmath>

#include "lorvic_author/bar_periods.h"
#include "lorvic_author/results_format.h"
#include "lorvic_cuda_engine/timestamps.h"

namespace lorvic_author {

// The observer holds a reference, so the curve must outlive it. It only appends: a curve used for
// a second run still holds the first one's bars.
lorvic::BarObserver collect_into(EquityCurve& curve) {
  return [&curve](const lorvic::BarSnapshot& s) { curve.push_back(s); };
}

namespace {

std::string bar_time(std::span<const lorvic::Bar> bars, std::size_t k) {
  return k < bars.size() && bars[k].timestamp ? csv_field(*bars[k].timestamp) : std::string();
}

}  // namespace

// The function returned holds a span and hands out views into the bars' own strings, so the bars
// must outlive both it and the views.
BarTimestamp timestamps_of(std::span<const lorvic::Bar> bars) {
  return [bars](std::uint64_t k) -> std::optional<std::string_view> {
    if (k >= bars.size() || !bars[k].timestamp) return std::nullopt;
    return std::string_view(*bars[k].timestamp);
  };
}

std::string trades_csv(std::span<const lorvic::Trade> trades, const BarTimestamp& timestamp) {
  // A bar without a timestamp gives an empty field, so the row keeps its ten columns.
  const auto time = [&](std::uint64_t k) {
    const std::optional<std::string_view> t = timestamp(k);
    return t ? csv_field(*t) : std::string();
  };
  std::string out =
      "trade,side,entryBar,entryTime,entryPrice,exitBar,exitTime,exitPrice,reason,returnPct\n";
  for (std::size_t k = 0; k < trades.size(); ++k) {
    const lorvic::Trade& t = trades[k];
    out += std::to_string(k) + "," + csv_field(t.side) + "," + std::to_string(t.entry_index) + "," +
           time(t.entry_index) + "," + plain_number(t.entry_price) + "," +
           std::to_string(t.exit_index) + "," + time(t.exit_index) + "," +
           plain_number(t.exit_price) + "," + csv_field(t.reason) + "," + plain_number(t.pnl_pct) +
           "\n";
  }
  return out;
}

std::string equity_csv(const EquityCurve& curve, std::span<const lorvic::Bar> bars) {
  std::string out = "bar,timestamp,close,position,equity,drawdownPct\n";
  // Starting below every number lets the first bar set the peak. From a peak of 12000, an equity
  // of 9000 is a drawdown of 25 %; a peak of zero or less reports 0 instead of dividing by it.
  double peak = -INFINITY;
  for (const lorvic::BarSnapshot& s : curve) {
    peak = std::max(peak, s.equity);
    const double drawdown = peak > 0.0 ? (peak - s.equity) / peak * 100.0 : 0.0;
    // A timestamp with a comma or a quote is quoted as CSV wants it.
    out += std::to_string(s.index) + "," + bar_time(bars, s.index);
    out += "," + plain_number(s.close) + "," + plain_number(s.quantity) + "," +
           plain_number(s.equity) + "," + plain_number(drawdown) + "\n";
  }
  return out;
}

std::optional<double> bar_interval_seconds(std::span<const lorvic::Bar> bars) {
  return bar_interval_seconds(bars.size(), timestamps_of(bars));
}

// Equities of 100, 110 and 99 give 0.1 and -0.1. A return over an equity of 0 is left out, so the
// result can be shorter than the curve less one, and its positions need not match bar numbers.
std::vector<double> bar_returns(const EquityCurve& curve) {
  std::vector<double> returns;
  returns.reserve(curve.size());
  for (std::size_t k = 1; k < curve.size(); ++k) {
    const double before = curve[k - 1].equity;
    if (before != 0.0) returns.push_back(curve[k].equity / before - 1.0);
  }
  return returns;
}

// Sums percentages, not money: trades of 3, -1, 1 and -1 give 4 / 2 = 2. Without a losing trade
// there is no ratio, so nothing is returned, even when there were gains.
std::optional<double> trade_profit_factor(const lorvic::BacktestMetrics& metrics) {
  double gains = 0.0;
  double losses = 0.0;
  for (const lorvic::Trade& t : metrics.trade_log) {
    if (t.pnl_pct > 0.0) gains += t.pnl_pct;
    if (t.pnl_pct < 0.0) losses -= t.pnl_pct;
  }
  if (losses > 0.0) return gains / losses;
  return std::nullopt;
}

ReturnStatistics curve_statistics(const EquityCurve& curve,
                                  const lorvic::BacktestMetrics& metrics) {
  ReturnStatistics s = return_statistics(bar_returns(curve));
  s.profit_factor = trade_profit_factor(metrics);
  return s;
}

Analysis analyse(const EquityCurve& curve, const lorvic::BacktestMetrics& metrics,
                 std::optional<double> bar_seconds) {
  std::optional<double> periods;
  // Hourly bars, 3600 seconds, give 8760 periods a year. The interval must not be 0.
  if (bar_seconds) periods = 365.0 * 24.0 * 3600.0 / *bar_seconds;
  return analyse_per_year(curve, metrics, periods);
}

Analysis analyse_per_year(const EquityCurve& curve, const lorvic::BacktestMetrics& metrics,
                          std::optional<double> periods_per_year) {
  Analysis a;
  if (!curve.empty()) {
    const auto held = std::count_if(curve.begin(), curve.end(),
                                    [](const lorvic::BarSnapshot& s) { return s.in_position; });
    // The share of bars with an open position: 30 of 120 is 25 %. An empty curve is skipped, as it
    // would divide by zero.
    a.exposure_pct = static_cast<double>(held) / static_cast<double>(curve.size()) * 100.0;
  }

  double sum = 0.0;
  for (const lorvic::Trade& t : metrics.trade_log) sum += t.pnl_pct;
  a.profit_factor = trade_profit_factor(metrics);
  if (!metrics.trade_log.empty()) {
    a.average_trade_pct = sum / static_cast<double>(metrics.trade_log.size());
  }

  a.periods_per_year = periods_per_year;
  // Over N periods the mean grows with N and the deviation with its square root, so a ratio of the
  // two grows with the root: 252 periods scale by about 15.87. Without a number of periods the
  // ratios stay per bar.
  const double scale = a.periods_per_year ? std::sqrt(*a.periods_per_year) : 1.0;
  const ReturnStatistics per_bar = return_statistics(bar_returns(curve));
  if (per_bar.sharpe) a.sharpe = *per_bar.sharpe * scale;
  if (per_bar.sortino) a.sortino = *per_bar.sortino * scale;

  double peak = -INFINITY;
  std::size_t run = 0;
  for (const lorvic::BarSnapshot& s : curve) {
    // Getting back to exactly the old peak ends a drawdown. Equities of 100, 90, 95, 100, 80 have
    // runs of 2 and 1, so the longest is 2. A run still open at the last bar counts too, since the
    // maximum is updated on every bar.
    if (s.equity >= peak) {
      peak = s.equity;
      run = 0;
    } else {
      a.longest_drawdown_bars = std::max(a.longest_drawdown_bars, ++run);
    }
  }
  return a;
}

canonical_json::Value analysis_to_json(const Analysis& a) {
  using canonical_json::Value;
  // A missing figure is stored as an empty Value, so every key is present whatever could be
  // computed.
  auto optional = [](const std::optional<double>& v) { return v ? Value::number(*v) : Value(); };
  canonical_json::Object o;
  o["averageTradePct"] = optional(a.average_trade_pct);
  o["exposurePct"] = Value::number(a.exposure_pct);
  o["longestDrawdownBars"] = Value::unsigned_int(a.longest_drawdown_bars);
  o["periodsPerYear"] = optional(a.periods_per_year);
  o["profitFactor"] = optional(a.profit_factor);
  o["sharpe"] = optional(a.sharpe);
  o["sortino"] = optional(a.sortino);
  return Value(std::move(o));
}

}  // namespace lorvic_author
