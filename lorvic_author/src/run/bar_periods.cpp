/*
 * Works out from bar timestamps how many periods make a year, for annualising ratios, and words a
 * warning about unusually long gaps. bar_times turns the stamps into optional instants, one per
 * bar; the overloads that take a count and a reader only do this and pass the times on, so a
 * caller who needs both answers can parse once. Both answers are measured against the median
 * interval, and without one there is neither a rate nor a gap warning.
 */
#include "lorvic_author/bar_periods.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lorvic_author/results_format.h"
#include "lorvic_cuda_engine/numbers.h"
#include "lorvic_cuda_engine/timestamps.h"

namespace lorvic_author {
namespace {

// Daily bars: a median interval within a few hours of a day.
constexpr double kDayLow = 20.0 * 3600.0;
constexpr double kDayHigh = 28.0 * 3600.0;

using Times = std::span<const std::optional<lorvic::Instant>>;

// Only neighbouring bars that both have a time give a gap: an unreadable one resets `previous`, so
// the stretch across it is not counted as one long interval. Times of 0, none, 120 and 180 seconds
// give the single gap 60.
std::optional<double> median_interval(Times times) {
  std::vector<double> gaps;
  std::optional<lorvic::Instant> previous;
  for (const std::optional<lorvic::Instant>& at : times) {
    if (at && previous) gaps.push_back(lorvic::seconds_between(*previous, *at));
    previous = at;
  }
  if (gaps.empty()) return std::nullopt;
  // A full sort is not needed for one element. With an even count this is the upper of the two
  // middle gaps: 60, 60, 300, 300 gives 300.
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2),
                   gaps.end());
  const double median = gaps[gaps.size() / 2];
  // Repeated or falling timestamps can bring the median to zero or below. Returning nothing then
  // lets callers divide by the interval.
  if (!(median > 0.0)) return std::nullopt;
  return median;
}

std::string duration_text(double seconds) {
  const auto unit = [&](double size, const char* name) {
    const double n = seconds / size;
    return plain_number(std::round(n * 10.0) / 10.0) + " " + name + (n == 1.0 ? "" : "s");
  };
  // Days are used only from three days on: two days read as 48 hours, and 5400 seconds as 1.5
  // hours.
  if (seconds >= 3 * 86400.0) return unit(86400.0, "day");
  if (seconds >= 3600.0) return unit(3600.0, "hour");
  if (seconds >= 60.0) return unit(60.0, "minute");
  return unit(1.0, "second");
}

}  // namespace

// The result keeps one entry per bar, empty where there is no stamp or it could not be read, so
// positions still match bar numbers.
BarTimes bar_times(std::size_t count, const BarTimestamp& stamp, const TimeReader& read) {
  BarTimes out(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (const auto text = stamp(k)) out[k] = read(*text);
  }
  return out;
}

std::optional<double> bar_interval_seconds(std::size_t count, const BarTimestamp& stamp) {
  return median_interval(bar_times(count, stamp));
}

BarPeriods bar_periods(std::size_t count, const BarTimestamp& stamp, const TimeReader& read) {
  return bar_periods(bar_times(count, stamp, read), stamp);
}

std::optional<std::string> gap_warning(std::string_view path, std::size_t count,
                                       const BarTimestamp& stamp, const TimeReader& read) {
  return gap_warning(path, bar_times(count, stamp, read), stamp);
}

BarPeriods bar_periods(Times times, const BarTimestamp& stamp) {
  const std::size_t count = times.size();
  const std::optional<double> interval = median_interval(times);
  // Bars without any timestamp text return silently; a single non-empty stamp is enough to add the
  // message.
  if (!interval) {
    bool stamped = false;
    for (std::size_t k = 0; k < count && !stamped; ++k) {
      const auto text = stamp(k);
      stamped = text && !text->empty();
    }
    if (!stamped) return {};
    return {std::nullopt,
            "the bars' timestamps do not read as times, so the Sharpe and Sortino ratios are "
            "per bar, not annualised (--periods-per-year N sets it)"};
  }
  if (*interval >= kDayLow && *interval <= kDayHigh) {
    std::size_t timed = 0;
    bool weekend = false;
    for (const std::optional<lorvic::Instant>& at : times) {
      if (!at) continue;
      ++timed;
      // 1970-01-01 was a Thursday: day 2 of the week is a Saturday, 3 a Sunday.
      const std::int64_t days =
          at->seconds >= 0 ? at->seconds / 86400 : (at->seconds - 86399) / 86400;
      // `days` is rounded down before 1970 as well, and adding 7 makes a negative remainder
      // positive: one second before 1970 is day -1, which gives 6, a Wednesday.
      const std::int64_t weekday = ((days % 7) + 7) % 7;
      weekend = weekend || weekday == 2 || weekday == 3;
    }
    // Fewer than five dated bars prove little, as Monday to Thursday holds no weekend in any
    // market. Those fall through to the calendar rate below.
    if (!weekend && timed >= 5) {
      return {252.0,
              "daily bars on business days only: the ratios are annualised with 252 periods a "
              "year (--periods-per-year N sets it)"};
    }
  }
  // Calendar time: hourly bars give 8760 periods, and daily bars that include weekends 365.
  return {365.0 * 24.0 * 3600.0 / *interval, std::nullopt};
}

std::optional<std::string> gap_warning(std::string_view path, Times times,
                                       const BarTimestamp& stamp) {
  const std::size_t count = times.size();
  const std::optional<double> interval = median_interval(times);
  if (!interval) return std::nullopt;
  std::optional<lorvic::Instant> previous;
  double longest = 0.0;
  std::size_t at_bar = 0;
  std::size_t gaps = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::optional<lorvic::Instant>& at = times[k];
    // Unlike in median_interval, `previous` survives an unreadable bar, so the gap is measured
    // from the last bar that had a time.
    if (!at) continue;
    if (previous) {
      const double gap = lorvic::seconds_between(*previous, *at);
      if (gap > kGapFactor * *interval) {
        ++gaps;
        // Strictly greater, so of several equally long gaps the first is the one named.
        if (gap > longest) {
          longest = gap;
          at_bar = k;
        }
      }
    }
    previous = at;
  }
  if (gaps == 0) return std::nullopt;
  return std::string(path) + ": bar " + std::to_string(at_bar) + " (" +
         std::string(stamp(at_bar).value_or("")) + ") comes " + duration_text(longest) +
         " after the one before it, " +
         plain_number(std::round(longest / *interval * 10.0) / 10.0) + " times the usual " +
         duration_text(*interval) + " between bars" +
         (gaps > 1 ? "; " + std::to_string(gaps - 1) + " more gap" + (gaps > 2 ? "s" : "") +
                         " over " + plain_number(kGapFactor) + " times the usual interval"
                   : std::string()) +
         " (a gap over " + plain_number(kGapFactor) + " times the median interval is reported)";
}

std::expected<double, std::string> periods_per_year_option(std::string_view text) {
  const auto n = lorvic::parse_decimal(text);
  // Written as a negated comparison so that NaN would be refused along with zero and negative
  // numbers.
  if (!n || !(*n > 0.0)) {
    return std::unexpected("invalid --periods-per-year `" + std::string(text) +
                           "`: expected a number above 0");
  }
  return *n;
}

}  // namespace lorvic_author
