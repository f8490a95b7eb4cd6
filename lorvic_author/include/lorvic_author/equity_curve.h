// The per-bar curve of one backtest, as the engine's observer reports it,
// and what the tool computes from it: the `backtest --equity` CSV and the
// "analysis" member of `backtest`'s output.
//
// Nothing here changes a metric: the engine computes those; the curve is
// only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"
#include "lorvic_author/return_statistics.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic_author {

// The snapshots of every bar the backtest covered, in bar order.
using EquityCurve = std::vector<lorvic::BarSnapshot>;

// An observer that appends to `curve`.
[[nodiscard]] lorvic::BarObserver collect_into(EquityCurve& curve);

// CSV with the header bar,timestamp,close,position,equity,drawdownPct and a
// line per snapshot: position is the units held after the bar (0 flat),
// drawdownPct the fall of equity from its highest mark so far, in percent.
// Timestamps come from `bars` (empty cell when a bar has none).
[[nodiscard]] std::string equity_csv(const EquityCurve& curve, std::span<const lorvic::Bar> bars);

// The timestamp of the bar at an index as the bars file gives it; nothing
// for a bar without one or past the last bar.
using BarTimestamp = std::function<std::optional<std::string_view>(std::uint64_t)>;

// The timestamps of `bars`, which must outlive the function.
[[nodiscard]] BarTimestamp timestamps_of(std::span<const lorvic::Bar> bars);

// What `backtest --trades` writes and the report offers as its trades
// download: CSV with the header
// trade,side,entryBar,entryTime,entryPrice,exitBar,exitTime,exitPrice,reason,returnPct
// and a line per closed trade in closing order (trade counts from 0): the
// bars are bar indices, `timestamp` gives their times (empty cells where a
// bar has none); returnPct is the trade's result in percent.
[[nodiscard]] std::string trades_csv(std::span<const lorvic::Trade> trades,
                                     const BarTimestamp& timestamp);

// The median interval between consecutive bars whose timestamps read as
// times, in seconds; nothing when fewer than two do or it is not positive.
[[nodiscard]] std::optional<double> bar_interval_seconds(std::span<const lorvic::Bar> bars);

struct Analysis {
  double exposure_pct = 0.0;                // bars in a position / bars covered * 100
  std::optional<double> profit_factor;      // gains / losses of the trades; none without losses
  std::optional<double> average_trade_pct;  // mean trade result; none without trades
  std::optional<double> sharpe;             // none with fewer than two returns or no spread
  std::optional<double> sortino;            // none without a losing bar
  std::optional<double> periods_per_year;   // the annualisation; none: per bar
  std::size_t longest_drawdown_bars = 0;
};

// The returns r_t = E_t / E_(t-1) - 1 of consecutive snapshots, in bar
// order (a mark of 0 starts no return).
[[nodiscard]] std::vector<double> bar_returns(const EquityCurve& curve);

// Gross gains over gross losses of the trades' results; none without a loss.
[[nodiscard]] std::optional<double> trade_profit_factor(const lorvic::BacktestMetrics& metrics);

// The statistics of the curve's returns and the trades' profit factor.
[[nodiscard]] ReturnStatistics curve_statistics(const EquityCurve& curve,
                                                const lorvic::BacktestMetrics& metrics);

[[nodiscard]] Analysis analyse(const EquityCurve& curve, const lorvic::BacktestMetrics& metrics,
                               std::optional<double> bar_seconds);
// As analyse, annualised with `periods_per_year` periods (nothing: per bar)
// rather than with the calendar year over the bar interval.
[[nodiscard]] Analysis analyse_per_year(const EquityCurve& curve,
                                        const lorvic::BacktestMetrics& metrics,
                                        std::optional<double> periods_per_year);

// {"averageTradePct", "exposurePct", "longestDrawdownBars", "periodsPerYear",
// "profitFactor", "sharpe", "sortino"}; absent values are null.
[[nodiscard]] canonical_json::Value analysis_to_json(const Analysis& a);

}  // namespace lorvic_author
