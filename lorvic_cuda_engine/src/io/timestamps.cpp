/*
 * Turns timestamp text into an Instant of whole seconds since 1970-01-01 UTC plus nanoseconds, and
 * writes an Instant back as ISO text. read_timestamp picks the ISO reader or the Unix-count reader
 * by the shape of the text, while parse_with_format and parse_epoch serve callers that already
 * know the form. The small digit readers share a cursor `at` that moves past what they accept, and
 * each public reader requires it to end exactly at the end of the text, so trailing characters
 * make the text unreadable. Blanks around the text are trimmed first. Calendar arithmetic goes
 * through a pair of inverse functions between civil dates and day counts.
 */
#include "lorvic_cuda_engine/timestamps.h"

#include <cstddef>
#include <cstdio>

namespace lorvic {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `at`.
std::optional<int> fixed_digits(std::string_view s, std::size_t& at, std::size_t count) {
  // The cursor moves once all the digits have been read, so a failed call leaves `at` where it
  // was.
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
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to get the floor and keep
  // `yoe` within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, with March 1 as 0. For 1970-01-01 this gives (153 * 10 + 2) / 5 +
  // 0 = 306; with era 4 and yoe 369, doe is 135080 and the result is 584388 + 135080 - 719468 = 0.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// `m` must already be within 1 to 12, since it indexes the table; both callers test the month
// earlier in the same condition.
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
  // Scales to nine digits: "5" becomes 500000000 and "000001" becomes 1000.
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

// A text without a clock time means midnight, and one without a zone is taken as UTC. An empty
// result means the form does not match; off_calendar() is kept for well-formed fields that name no
// real date or time.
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
    // Second 60 is let through for leap seconds and carries over in the final sum, so 23:59:60
    // gives the same instant as 00:00:00 of the next day.
    if (hour > 23 || minute > 59 || second > 60) return off_calendar();
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
      ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
      const int sign = s[at] == '-' ? -1 : 1;
      ++at;
      const auto oh = fixed_digits(s, at, 2);
      if (!oh) return {};
      int om = 0;
      // Offsets may be written "+05", "+0530" or "+05:30"; once anything follows the hours, two
      // minute digits are required.
      if (at < s.size()) {
        if (s[at] == ':') ++at;
        const auto m2 = fixed_digits(s, at, 2);
        if (!m2) return {};
        om = *m2;
      }
      if (*oh > 23 || om > 59) return {};
      // "+05:30" gives 19800, which is subtracted at the end because local time east of UTC runs
      // ahead of it.
      offset = sign * (*oh * 3600 + om * 60);
    }
  }
  if (at != s.size()) return {};
  const std::int64_t days = days_from_civil(*year, *month, *day);
  return {Instant{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos}};
}

// Digits with an optional fraction: the whole number, and the fraction in
// nanoseconds of one unit.
struct EpochDigits {
  std::uint64_t whole = 0;
  std::int64_t fraction = 0;
};

std::optional<EpochDigits> epoch_digits(std::string_view s) {
  std::size_t at = 0;
  EpochDigits d;
  while (at < s.size() && is_digit(s[at])) {
    // Nineteen digits fit in 64 unsigned bits, so `whole` cannot wrap. Leading zeros count toward
    // the limit.
    if (at == 19) return std::nullopt;  // beyond any unit read here
    d.whole = d.whole * 10 + static_cast<std::uint64_t>(s[at] - '0');
    ++at;
  }
  if (at == 0) return std::nullopt;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const auto f = fraction_nanos(s, at);
    if (!f) return std::nullopt;
    d.fraction = *f;
  }
  if (at != s.size()) return std::nullopt;
  return d;
}

// The instant of a count of units, `per_second` of them a second.
Instant epoch_instant(const EpochDigits& d, std::uint64_t per_second) {
  // For "1500.5" in milliseconds a unit is 1000000 ns: 1 second, then 500 * 1000000 + 500000 =
  // 500500000 ns. The fraction is below 10^9 and a unit at most 10^9 ns, so their product fits in
  // 64 signed bits. A fraction of a nanosecond is dropped.
  const auto nanos_per_unit = static_cast<std::int64_t>(1'000'000'000 / per_second);
  return Instant{static_cast<std::int64_t>(d.whole / per_second),
                 static_cast<std::int64_t>(d.whole % per_second) * nanos_per_unit +
                     d.fraction * nanos_per_unit / 1'000'000'000};
}

// The unit by magnitude: seconds, milliseconds, microseconds, nanoseconds.
std::optional<Instant> unix_instant(std::string_view s) {
  const auto d = epoch_digits(s);
  if (!d) return std::nullopt;
  // 1700000000 and 1700000000000 thus name the same instant. The cost is that small counts in
  // finer units read as seconds: milliseconds before March 1973 fall under the first limit.
  if (d->whole < 100'000'000'000) return epoch_instant(*d, 1);
  if (d->whole < 100'000'000'000'000) return epoch_instant(*d, 1000);
  if (d->whole < 100'000'000'000'000'000) return epoch_instant(*d, 1'000'000);
  return epoch_instant(*d, 1'000'000'000);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The civil date of a day count from 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  // Inverse of days_from_civil, using the same 400-year eras of 146097 days and years that begin
  // in March.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far before dividing by 365, so the last day of a leap year
  // does not spill into the next year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0. Day 306 gives 1532 / 153 = 10, which is January, and the year
  // below gains one.
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// One or two digits (up to `most`) at `at`.
std::optional<int> some_digits(std::string_view s, std::size_t& at, std::size_t most) {
  int value = 0;
  std::size_t k = 0;
  while (k < most && at < s.size() && is_digit(s[at])) {
    value = value * 10 + (s[at] - '0');
    ++at;
    ++k;
  }
  if (k == 0) return std::nullopt;
  return value;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<int> month_name(std::string_view s, std::size_t& at) {
  static constexpr std::string_view kMonths[] = {"january",   "february", "march",    "april",
                                                 "may",       "june",     "july",     "august",
                                                 "september", "october",  "november", "december"};
  for (int m = 0; m < 12; ++m) {
    const std::string_view name = kMonths[m];
    std::size_t k = 0;
    while (k < name.size() && at + k < s.size() && lower(s[at + k]) == name[k]) ++k;
    // Accepts the full name or exactly its first three letters, in either case. "Sep" matches when
    // no letter follows; "Sept" matches neither way and is refused.
    if (k == name.size() ||
        (k == 3 && (at + 3 >= s.size() || !(lower(s[at + 3]) >= 'a' && lower(s[at + 3]) <= 'z')))) {
      at += k;
      return m + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Instant> parse_with_format(std::string_view text, std::string_view format) {
  text = trim_blanks(text);
  // Fields the format does not mention keep these values, so a time-only format yields a time on
  // 1970-01-01. The result is read as UTC.
  std::int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::optional<bool> pm;
  std::size_t at = 0;
  for (std::size_t f = 0; f < format.size(); ++f) {
    // A "%" that ends the format has no specifier and is matched as a literal.
    if (format[f] != '%' || f + 1 == format.size()) {
      if (at >= text.size() || text[at] != format[f]) return std::nullopt;
      ++at;
      continue;
    }
    const char spec = format[++f];
    std::optional<int> v;
    switch (spec) {
      case 'Y': {
        std::size_t start = at;
        v = fixed_digits(text, at, 4);
        if (!v) at = start;
        if (v) year = *v;
        break;
      }
      case 'y':
        v = fixed_digits(text, at, 2);
        // Two-digit years pivot at 69: "68" is 2068 and "69" is 1969.
        if (v) year = *v < 69 ? 2000 + *v : 1900 + *v;
        break;
      case 'm':
        v = some_digits(text, at, 2);
        if (v) month = *v;
        break;
      case 'b':
        v = month_name(text, at);
        if (v) month = *v;
        break;
      case 'd':
        v = some_digits(text, at, 2);
        if (v) day = *v;
        break;
      case 'H':
        v = some_digits(text, at, 2);
        if (v) hour = *v;
        break;
      case 'M':
        v = some_digits(text, at, 2);
        if (v) minute = *v;
        break;
      case 'S':
        v = some_digits(text, at, 2);
        if (v) second = *v;
        break;
      case 'p':
        if (at + 2 <= text.size() && (lower(text[at]) == 'a' || lower(text[at]) == 'p') &&
            lower(text[at + 1]) == 'm') {
          pm = lower(text[at]) == 'p';
          at += 2;
          // No number is read here; setting `v` just marks the specifier as matched for the check
          // after the switch.
          v = 0;
        }
        break;
      case '%':
        if (at < text.size() && text[at] == '%') {
          ++at;
          v = 0;
        }
        break;
      default:
        return std::nullopt;
    }
    if (!v) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // Applied after the loop because the marker may come before the hour in the format. 12 AM
  // becomes 0, 12 PM stays 12 and 1 PM becomes 13.
  if (pm) {
    if (hour < 1 || hour > 12) return std::nullopt;
    hour = hour % 12 + (*pm ? 12 : 0);
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(static_cast<int>(year), month) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  return Instant{days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second, 0};
}

std::optional<Instant> parse_epoch(std::string_view text, EpochUnit unit) {
  // Indexed by the numeric value of `unit`, so the entries must stay in the order of the
  // enumerators.
  static constexpr std::uint64_t kPerSecond[] = {1, 1000, 1'000'000, 1'000'000'000};
  const auto d = epoch_digits(trim_blanks(text));
  if (!d) return std::nullopt;
  return epoch_instant(*d, kPerSecond[static_cast<int>(unit)]);
}

std::string iso_text(const Instant& at) {
  // Rounds down so that times before 1970 keep a non-negative time of day: -1 gives day -1 and
  // rest 86399, written 1969-12-31T23:59:59Z.
  const std::int64_t days = at.seconds >= 0 ? at.seconds / 86400 : (at.seconds - 86399) / 86400;
  const std::int64_t rest = at.seconds - days * 86400;
  std::int64_t y = 0;
  int m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  std::string text = out;
  if (at.nanos != 0) {
    std::snprintf(out, sizeof out, ".%09lld", static_cast<long long>(at.nanos));
    text += out;
    while (text.back() == '0') text.pop_back();
  }
  return text + "Z";
}

TimestampReading read_timestamp(std::string_view text) {
  text = trim_blanks(text);
  // Ten characters is the shortest full date, and the length test also keeps text[4] in range.
  // Texts that take this branch are not tried as a Unix count.
  if (text.size() >= 10 && text[4] == '-') {
    const IsoReading iso = iso_reading(text);
    return {iso.at, iso.off_calendar};
  }
  return {unix_instant(text), false};
}

std::optional<Instant> parse_timestamp(std::string_view text) { return read_timestamp(text).at; }

double seconds_between(const Instant& a, const Instant& b) {
  // Positive when `b` is later. Whole seconds are subtracted as integers before conversion,
  // because a double holding a present-day epoch time resolves only about 0.2 microseconds.
  return static_cast<double>(b.seconds - a.seconds) + static_cast<double>(b.nanos - a.nanos) / 1e9;
}

}  // namespace lorvic
