// Reading bar timestamps as instants, so that a bars file can be checked for
// time order and a bar interval can be measured.
//
// Bars keep their timestamp text verbatim; this reader only interprets it.
// Forms understood: ISO 8601 dates and date-times ("2026-01-05",
// "2026-01-05T01:00", "2026-01-05 01:00:00.5", with "Z", "+02:00" or "-0530"
// or no zone, read as UTC), and unix times written as digits (with an
// optional fraction): below 1e11 seconds, below 1e14 milliseconds, below
// 1e17 microseconds, else nanoseconds. Anything else is not a time, and takes no part in checks.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvic {

// A point in time as seconds since 1970-01-01T00:00:00Z and nanoseconds.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // 0 .. 999999999
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// How a timestamp text reads: the instant it names, or nothing; and whether
// it is written as an ISO date (YYYY-MM-DD, maybe with a time) that is not
// on the calendar or the clock ("2026-02-30", "2026-01-05T25:00"), which is
// a mistake rather than a label.
struct TimestampReading {
  std::optional<Instant> at;
  bool off_calendar = false;
};
[[nodiscard]] TimestampReading read_timestamp(std::string_view text);

// The instant `text` names (blanks around it ignored), or nothing.
[[nodiscard]] std::optional<Instant> parse_timestamp(std::string_view text);

// The instant of `text` read with a strptime-like `format`: %Y (four-digit
// year), %y (two digits, 1969-2068), %m, %d, %H, %M, %S (one or two digits),
// %b (a month's English name or its first three letters, any case), %p (AM
// or PM, with %H as a 12-hour clock), %% and literal characters; read as
// UTC; nothing when the text does not match or is not on the calendar.
[[nodiscard]] std::optional<Instant> parse_with_format(std::string_view text,
                                                       std::string_view format);

// A unix time written as digits (maybe a fraction) in the given unit.
enum class EpochUnit : std::uint8_t { kSeconds, kMilliseconds, kMicroseconds, kNanoseconds };
[[nodiscard]] std::optional<Instant> parse_epoch(std::string_view text, EpochUnit unit);

// "YYYY-MM-DDTHH:MM:SSZ", with the nanoseconds after a "." when not zero.
[[nodiscard]] std::string iso_text(const Instant& at);

// b - a in seconds.
[[nodiscard]] double seconds_between(const Instant& a, const Instant& b);

}  // namespace lorvic
