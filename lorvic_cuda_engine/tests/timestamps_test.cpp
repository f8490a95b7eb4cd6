// Bar timestamps read as instants.
#include "lorvic_cuda_engine/timestamps.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using lorvic::Instant;
using lorvic::parse_timestamp;

TEST(Timestamps, IsoDatesAndUnixTimes) {
  struct Case {
    const char* text;
    // An empty optional means the text must be refused; comparing optionals whole checks refusal
    // and value in one step.
    std::optional<Instant> expected;
  };
  // A text without a zone reads as UTC, and an offset is subtracted: 02:00+01:00 is 01:00Z, so
  // 1767571200 + 3600 = 1767574800. Bare numbers take their unit from the digit count: 10 digits
  // are seconds, 13 milliseconds, 16 microseconds, 19 nanoseconds, and 20 are refused.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {"2026-01-05T00:00:00Z", Instant{1767571200, 0}},
      {"2026-01-05", Instant{1767571200, 0}},
      {"2026-01-05 01:30", Instant{1767576600, 0}},
      {"2026-01-05T02:00:00+01:00", Instant{1767574800, 0}},
      {"2026-01-05T00:00:00-0130", Instant{1767576600, 0}},
      {"2026-01-05T00:00:00.25Z", Instant{1767571200, 250000000}},
      {"2024-02-29T00:00:00Z", Instant{1709164800, 0}},
      {" 1767571200 ", Instant{1767571200, 0}},
      {"1767571200.5", Instant{1767571200, 500000000}},
      {"1767571200123", Instant{1767571200, 123000000}},
      {"1767571200123456", Instant{1767571200, 123456000}},
      {"1767571200123456789", Instant{1767571200, 123456789}},
      {"17675712001234567890", std::nullopt},
      {"2025-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-01-05T25:00", std::nullopt},
      {"2026-01-05T00:00:00 junk", std::nullopt},
      {"05/01/2026", std::nullopt},
      {"t", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timestamp(c.text), c.expected);
  }
}

TEST(Timestamps, FormatsEpochUnitsAndIsoText) {
  struct Case {
    const char* text;
    const char* format;
    std::optional<Instant> expected;
  };
  // 1420156800 is midnight UTC on 2 January 2015. With %p the hour is on the 12-hour clock even
  // under %H: 1:05:09 PM adds 13 * 3600 + 5 * 60 + 9 = 47109 seconds, and 12:00 AM adds none.
  const Case cases[] = {
      {"01/02/2015", "%m/%d/%Y", Instant{1420156800, 0}},
      {"1/2/2015", "%m/%d/%Y", Instant{1420156800, 0}},
      {"02.01.15 13:05", "%d.%m.%y %H:%M", Instant{1420203900, 0}},
      {"Jan 2, 2015", "%b %d, %Y", Instant{1420156800, 0}},
      {"2 january 2015 1:05:09 PM", "%d %b %Y %H:%M:%S %p", Instant{1420203909, 0}},
      {"12:00 AM 01/02/2015", "%H:%M %p %m/%d/%Y", Instant{1420156800, 0}},
      {"02/30/2015", "%m/%d/%Y", std::nullopt},
      {"01/02/2015 x", "%m/%d/%Y", std::nullopt},
      {"2015-01-02", "%m/%d/%Y", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lorvic::parse_with_format(c.text, c.format), c.expected);
  }
  using lorvic::EpochUnit;
  // The stated unit decides, not the digit count: these ten digits as milliseconds give 1420156
  // seconds and 800 ms. The parentheses around Instant keep the macro from splitting its arguments
  // at the comma.
  EXPECT_EQ(lorvic::parse_epoch("1420156800", EpochUnit::kMilliseconds),
            (Instant{1420156, 800000000}));
  EXPECT_EQ(lorvic::parse_epoch("1420156800", EpochUnit::kSeconds), (Instant{1420156800, 0}));
  EXPECT_EQ(lorvic::parse_epoch("1420156800.5", EpochUnit::kSeconds),
            (Instant{1420156800, 500000000}));
  EXPECT_EQ(lorvic::parse_epoch("1420156800123456", EpochUnit::kMicroseconds),
            (Instant{1420156800, 123456000}));
  EXPECT_EQ(lorvic::parse_epoch("1420156800123456789", EpochUnit::kNanoseconds),
            (Instant{1420156800, 123456789}));
  EXPECT_EQ(lorvic::parse_epoch("x", EpochUnit::kSeconds), std::nullopt);
  EXPECT_EQ(lorvic::iso_text(Instant{1420203909, 0}), "2015-01-02T13:05:09Z");
  EXPECT_EQ(lorvic::iso_text(Instant{1420203909, 250000000}), "2015-01-02T13:05:09.25Z");
  // One second before the epoch belongs to the previous day, so the day must round down; rounding
  // toward zero would leave a negative time of day.
  EXPECT_EQ(lorvic::iso_text(Instant{-1, 0}), "1969-12-31T23:59:59Z");
  // The round trip returns the same text only because these are already in the form iso_text
  // writes: T, Z and no fraction.
  for (const char* iso : {"2024-02-29T00:00:00Z", "1999-12-31T23:59:59Z", "2026-01-05T01:30:00Z"}) {
    EXPECT_EQ(lorvic::iso_text(*parse_timestamp(iso)), iso);
  }
}

TEST(Timestamps, IsoTextsOffTheCalendarAreMistakesNotLabels) {
  struct Case {
    const char* text;
    bool off_calendar;
  };
  // The flag needs an ISO shape with a field out of range. Second 60 passes where 61 does not, and
  // trailing junk or another shape leaves it false.
  const Case cases[] = {
      {"2026-02-30T00:00:00Z", true}, {"2025-02-29", true},       {"2026-13-01", true},
      {"2026-00-10", true},           {"2026-01-05T25:00", true}, {"2026-01-05 10:60:00", true},
      {"2026-01-05T10:00:61Z", true}, {"2024-02-29", false},      {"2026-01-05T23:59:60Z", false},
      {"2026-01-05 junk", false},     {"bar-0001", false},        {"05/01/2026", false},
      {"1767571200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const lorvic::TimestampReading r = lorvic::read_timestamp(c.text);
    EXPECT_EQ(r.off_calendar, c.off_calendar);
    // The converse does not hold: 05/01/2026 is unflagged and has no instant either.
    if (r.off_calendar) {
      EXPECT_FALSE(r.at.has_value());
    }
    EXPECT_EQ(r.at, parse_timestamp(c.text));
  }
}

}  // namespace
