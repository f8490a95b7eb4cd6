// Statistics of a backtest's per-bar returns r_t = E_t / E_(t-1) - 1, taken
// over the consecutive bars the backtest marks equity on (the curve of
// `backtest --equity`, fees included), and how a run document writes them.
//
// Every sum runs over the returns in bar order, so a figure is the same bits
// wherever and in whatever thread it is computed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "canonical_json/value.h"

namespace lorvic_author {

struct ReturnStatistics {
  std::uint64_t count = 0;         // returns
  std::optional<double> mean;      // none without returns
  std::optional<double> sd;        // sample form (n - 1); none with fewer than two
  std::optional<double> sharpe;    // mean / sd per bar; none when sd is 0 or n < 2
  std::optional<double> sortino;   // mean / sqrt(sum of squared losses / n); none without a loss
  std::optional<double> skewness;  // population third moment about the mean / sd^3
  std::optional<double> kurtosis;  // population fourth moment / sd^4 (not excess); as sharpe
  std::optional<double> profit_factor;  // gains / losses of the trades; none without losses
};

// Every figure but the profit factor (which comes from the trades), from
// the returns in order. The Sharpe and Sortino ratios here are the ones
// `backtest`'s analysis scales to a year.
[[nodiscard]] ReturnStatistics return_statistics(std::span<const double> returns);

// `count` returns of exactly 0 standing before values[before] (before ==
// the values' count: after the last).
struct ZeroRun {
  std::size_t before = 0;
  std::uint64_t count = 0;
};

// return_statistics of the returns `values` with the runs of zeros `zeros`
// (in order of `before`) among them, every bit the same, without the zeros
// being listed: a zero adds nothing to the mean's sum, and each moment's
// sum takes a run's equal terms through add_repeated.
[[nodiscard]] ReturnStatistics return_statistics(std::span<const double> values,
                                                 std::span<const ZeroRun> zeros);

// Gross gains over gross losses of trades' results in percent, in their
// order; none without a loss.
[[nodiscard]] std::optional<double> profit_factor_of(std::span<const double> results_pct);

// {"count", "kurtosis", "mean", "profitFactor", "sd", "sharpe", "skewness",
// "sortino"}, absent values null.
[[nodiscard]] canonical_json::Value statistics_to_json(const ReturnStatistics& s);

// What a run may rank its candidates by (`run --objective`).
enum class Objective : std::uint8_t { kScore, kSharpe, kReturn, kProfitFactor };

// "score", "sharpe", "return", "profit_factor".
[[nodiscard]] std::string_view objective_text(Objective o);
[[nodiscard]] std::optional<Objective> objective_from_text(std::string_view text);

}  // namespace lorvic_author
