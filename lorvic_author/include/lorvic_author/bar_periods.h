// What the bars' timestamps say about the figures over time, read the same
// way by every command that shows them: the periods a year the Sharpe and
// Sortino ratios are annualised with, and a gap much longer than the usual
// interval between bars.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_author/equity_curve.h"
#include "lorvic_cuda_engine/timestamps.h"

namespace lorvic_author {

// How a timestamp's text reads as a time: lorvic::parse_timestamp unless
// the bars are read with --date-format or --epoch-unit.
using TimeReader = std::function<std::optional<lorvic::Instant>(std::string_view)>;

// A gap longer than this many median intervals is worth a warning.
inline constexpr double kGapFactor = 10.0;

// The bars' periods a year and what the reader should be told of them.
struct BarPeriods {
  std::optional<double> per_year;   // nothing: the ratios stay per bar
  std::optional<std::string> note;  // when the choice is not the calendar year over the interval
};

// The periods a year of `count` bars whose timestamps `stamp` gives: 252 for
// daily bars (a median interval of 20 to 28 hours) on business days only
// (no Saturday or Sunday, at least five timed bars), else the calendar year
// over the median interval; nothing, with a note when the bars carry
// timestamps, when fewer than two read as times.
[[nodiscard]] BarPeriods bar_periods(std::size_t count, const BarTimestamp& stamp,
                                     const TimeReader& read = lorvic::parse_timestamp);

// The longest gap between consecutive timed bars when it is more than
// kGapFactor median intervals, as one warning naming `path` and the bar.
[[nodiscard]] std::optional<std::string> gap_warning(
    std::string_view path, std::size_t count, const BarTimestamp& stamp,
    const TimeReader& read = lorvic::parse_timestamp);

// The median interval between consecutive bars whose timestamps read as
// times, in seconds; nothing when fewer than two do or it is not positive.
[[nodiscard]] std::optional<double> bar_interval_seconds(std::size_t count,
                                                         const BarTimestamp& stamp);

// Each bar's time as `read` reads its timestamp (nothing where it has none
// or it does not read), for the functions below to share one reading.
using BarTimes = std::vector<std::optional<lorvic::Instant>>;
[[nodiscard]] BarTimes bar_times(std::size_t count, const BarTimestamp& stamp,
                                 const TimeReader& read = lorvic::parse_timestamp);

// bar_periods and gap_warning of the first times.size() bars, their times
// already read.
[[nodiscard]] BarPeriods bar_periods(std::span<const std::optional<lorvic::Instant>> times,
                                     const BarTimestamp& stamp);
[[nodiscard]] std::optional<std::string> gap_warning(
    std::string_view path, std::span<const std::optional<lorvic::Instant>> times,
    const BarTimestamp& stamp);

// The value of --periods-per-year: a number above 0.
[[nodiscard]] std::expected<double, std::string> periods_per_year_option(std::string_view text);

}  // namespace lorvic_author
