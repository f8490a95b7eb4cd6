#include "lorvic_cuda_engine/timestamps.h"

#include <cstddef>

namespace lorvic {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `at`.
std::optional<int> fixed_digits(std::string_view s, std::size_t& at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!is_digit(s[at + k])) return std::nullopt;
    value = value * 10 + (s[at + k] - '0');
  }
  at += count;
  return value;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Up to nine fraction digits after a "."; more digits are refused.
std::optional<std::int64_t> fraction_nanos(std::string_view s, std::size_t& at) {
  const std::size_t start = at;
  std::int64_t nanos = 0;
  while (at < s.size() && is_digit(s[at])) {
    if (at - start == 9) return std::nullopt;
    nanos = nanos * 10 + (s[at] - '0');
    ++at;
  }
  if (at == start) return std::nullopt;
  for (std::size_t k = at - start; k < 9; ++k) nanos *= 10;
  return nanos;
}

// What an ISO text names: a time, nothing (not that form), or a date or
// clock time that does not exist.
struct IsoReading {
  std::optional<Instant> at;
  bool off_calendar = false;
};

IsoReading off_calendar() { return {std::nullopt, true}; }

IsoReading iso_reading(std::string_view s) {
  std::size_t at = 0;
  const auto year = fixed_digits(s, at, 4);
  if (!year || at >= s.size() || s[at] != '-') return {};
  ++at;
  const auto month = fixed_digits(s, at, 2);
  if (!month || at >= s.size() || s[at] != '-') return {};
  ++at;
  const auto day = fixed_digits(s, at, 2);
  if (!day) return {};
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return off_calendar();
  }
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::int64_t offset = 0;  // seconds east of UTC
  if (at < s.size() && (s[at] == 'T' || s[at] == 't' || s[at] == ' ')) {
    ++at;
    const auto h = fixed_digits(s, at, 2);
    if (!h || at >= s.size() || s[at] != ':') return {};
    ++at;
    const auto m = fixed_digits(s, at, 2);
    if (!m) return {};
    hour = *h;
    minute = *m;
    if (at < s.size() && s[at] == ':') {
      ++at;
      const auto sec = fixed_digits(s, at, 2);
      if (!sec) return {};
      second = *sec;
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        ++at;
        const auto f = fraction_nanos(s, at);
        if (!f) return {};
        nanos = *f;
      }
    }
    if (hour > 23 || minute > 59 || second > 60) return off_calendar();
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
      ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
      const int sign = s[at] == '-' ? -1 : 1;
      ++at;
      const auto oh = fixed_digits(s, at, 2);
      if (!oh) return {};
      int om = 0;
      if (at < s.size()) {
        if (s[at] == ':') ++at;
        const auto m2 = fixed_digits(s, at, 2);
        if (!m2) return {};
        om = *m2;
      }
      if (*oh > 23 || om > 59) return {};
      offset = sign * (*oh * 3600 + om * 60);
    }
  }
  if (at != s.size()) return {};
  const std::int64_t days = days_from_civil(*year, *month, *day);
  return {Instant{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos}};
}

std::optional<Instant> unix_instant(std::string_view s) {
  std::size_t at = 0;
  std::uint64_t whole = 0;
  while (at < s.size() && is_digit(s[at])) {
    if (at == 19) return std::nullopt;  // beyond any unit read here
    whole = whole * 10 + static_cast<std::uint64_t>(s[at] - '0');
    ++at;
  }
  if (at == 0) return std::nullopt;
  std::int64_t fraction = 0;  // nanoseconds of one unit
  if (at < s.size() && s[at] == '.') {
    ++at;
    const auto f = fraction_nanos(s, at);
    if (!f) return std::nullopt;
    fraction = *f;
  }
  if (at != s.size()) return std::nullopt;
  // The unit by magnitude: seconds, milliseconds, microseconds, nanoseconds.
  const auto part = [&](std::uint64_t per_second, std::int64_t nanos_per_unit) {
    return Instant{static_cast<std::int64_t>(whole / per_second),
                   static_cast<std::int64_t>(whole % per_second) * nanos_per_unit +
                       fraction * nanos_per_unit / 1'000'000'000};
  };
  if (whole < 100'000'000'000) return Instant{static_cast<std::int64_t>(whole), fraction};
  if (whole < 100'000'000'000'000) return part(1000, 1'000'000);
  if (whole < 100'000'000'000'000'000) return part(1'000'000, 1000);
  return part(1'000'000'000, 1);
}

}  // namespace

TimestampReading read_timestamp(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() >= 10 && text[4] == '-') {
    const IsoReading iso = iso_reading(text);
    return {iso.at, iso.off_calendar};
  }
  return {unix_instant(text), false};
}

std::optional<Instant> parse_timestamp(std::string_view text) { return read_timestamp(text).at; }

double seconds_between(const Instant& a, const Instant& b) {
  return static_cast<double>(b.seconds - a.seconds) + static_cast<double>(b.nanos - a.nanos) / 1e9;
}

}  // namespace lorvic
