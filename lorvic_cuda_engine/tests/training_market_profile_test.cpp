// Dataset provenance fingerprint. The reference digests were computed with
// Python's hashlib over byte streams assembled by hand with struct.pack
// ("<Q" lengths, "<d" prices), independently of this code.
#include "lorvic_cuda_engine/training_market_profile.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lorvic_cuda_engine/bar_json.h"

namespace lorvic {
namespace {

Bar make_bar(std::optional<std::string> timestamp, double open, double high, double low,
             double close, double volume) {
  Bar bar;
  bar.timestamp = std::move(timestamp);
  bar.open = open;
  bar.high = high;
  bar.low = low;
  bar.close = close;
  bar.volume = volume;
  return bar;
}

const Bar kFirst = make_bar("2026-06-22T00:00:00Z", 99.28999999999999, 99.89, 98.99, 99.44, 1900.0);
const Bar kUntimed = make_bar(std::nullopt, 1.5, 2.0, -0.0, 1.25, 0.0);

TEST(FingerprintMarketBars, MatchesIndependentDigests) {
  struct Case {
    const char* name;
    std::vector<Bar> bars;
    const char* digest;
  };
  const Case cases[] = {
      // SHA-256 of "vantrel.dataset_provenance.v1" and one zero byte.
      {"empty", {}, "2f1de9a74eaddd8e4079e5a6038f01f5ae412fd4d416bd73e2fbfba121f568cc"},
      {"one bar", {kFirst}, "31e8c24508e001b14f29bfed3fe111e43601be74113b72491230fdf0cbc364d7"},
      {"absent timestamp second",
       {kFirst, kUntimed},
       "fd7abc0c44c8d8f519b1dd0a853bfa44c67911199ae1b688297ba5374381a3a1"},
      {"empty timestamp",
       {make_bar("", 1.5, 2.0, -0.0, 1.25, 0.0)},
       "9ae36752b5672592593ab124ca7aa8bf80f5844af645eaa06744cc3c5b49330f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint_market_bars(c.bars), c.digest);
  }
}

TEST(FingerprintMarketBars, DistinguishesWhatTheStreamEncodes) {
  const Bar untimed = make_bar(std::nullopt, 1.0, 2.0, 0.5, 1.5, 10.0);
  Bar empty_stamp = untimed;
  empty_stamp.timestamp = "";
  EXPECT_NE(fingerprint_market_bars(std::vector{untimed}),
            fingerprint_market_bars(std::vector{empty_stamp}));

  Bar negative_zero = untimed;
  negative_zero.low = -0.0;
  Bar positive_zero = untimed;
  positive_zero.low = 0.0;
  EXPECT_NE(fingerprint_market_bars(std::vector{negative_zero}),
            fingerprint_market_bars(std::vector{positive_zero}));

  EXPECT_NE(fingerprint_market_bars(std::vector{kFirst, untimed}),
            fingerprint_market_bars(std::vector{untimed, kFirst}));

  // A prefix is a different list: no count, but the stream is shorter.
  const std::vector<Bar> three{kFirst, untimed, empty_stamp};
  EXPECT_NE(fingerprint_market_bars(std::span(three).first(2)), fingerprint_market_bars(three));
}

TEST(FingerprintMarketBars, IntegerAndDecimalJsonGiveTheSameBits) {
  const auto integral = bars_from_json_text(
      R"([{"timestamp":"t","open":1900,"high":1901,"low":1899,"close":1900,"volume":5}])");
  const auto decimal = bars_from_json_text(
      R"([{"timestamp":"t","open":1900.0,"high":1901.0,"low":1899.0,"close":1.9e3,"volume":5.0}])");
  ASSERT_TRUE(integral.has_value()) << integral.error();
  ASSERT_TRUE(decimal.has_value()) << decimal.error();
  EXPECT_EQ(fingerprint_market_bars(*integral), fingerprint_market_bars(*decimal));
  EXPECT_EQ(
      fingerprint_market_bars(*integral),
      fingerprint_market_bars(std::vector{make_bar("t", 1900.0, 1901.0, 1899.0, 1900.0, 5.0)}));
}

// 40 bars whose stream (20,502 bytes) passes the hash buffer many times:
// timestamps of 0 to 1131 bytes, one of 1500 (longer than the buffer), every
// fifth one absent.
std::vector<Bar> long_stream_bars() {
  std::vector<Bar> bars;
  for (int i = 0; i < 40; ++i) {
    std::optional<std::string> stamp;
    if (i % 5 != 4)
      stamp = std::string(static_cast<std::size_t>(i) * 29, static_cast<char>('a' + i % 26));
    if (i == 20) stamp = std::string(1500, 'L');
    const double d = i;
    bars.push_back(make_bar(stamp, d + 0.5, d * 1.25, -d, d / 3.0, 1e3 * d));
  }
  return bars;
}

// The digests of the whole list and of its first 21 bars, by hashlib over
// the same stream assembled with struct.pack.
TEST(FingerprintMarketBars, LongStreamsMatchIndependentDigests) {
  const std::vector<Bar> bars = long_stream_bars();
  EXPECT_EQ(fingerprint_market_bars(bars),
            "95177af245b4338695600750e89ccc4140c325fd15cf837c655dfbac48754e8f");
  EXPECT_EQ(fingerprint_market_bars(std::span(bars).first(21)),
            "d7a75740b242b959ad6ef4ff1a097b0aa46168a5c0e5ac43faa1f3322601305b");
}

// Built bar by bar, the digest after every prefix is that prefix's
// fingerprint, and a copy goes on from where it was taken.
TEST(MarketFingerprint, EveryPrefixAndEveryCopyDigestsItsOwnBars) {
  std::vector<Bar> bars = long_stream_bars();
  bars.push_back(kFirst);
  bars.push_back(kUntimed);
  MarketFingerprint running;
  std::vector<MarketFingerprint> copies;
  for (std::size_t k = 0; k <= bars.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(running.digest(), fingerprint_market_bars(std::span(bars).first(k)));
    copies.push_back(running);
    if (k < bars.size()) running.add(bars[k]);
  }
  // Each copy, fed the rest of the list, digests the whole list; fed a
  // different bar instead, it digests that other list.
  const std::string whole = fingerprint_market_bars(bars);
  for (std::size_t k = 0; k < copies.size(); k += 7) {
    SCOPED_TRACE(k);
    MarketFingerprint other = copies[k];
    for (std::size_t b = k; b < bars.size(); ++b) copies[k].add(bars[b]);
    EXPECT_EQ(copies[k].digest(), whole);
    other.add(kUntimed);
    std::vector<Bar> changed(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(k));
    changed.push_back(kUntimed);
    EXPECT_EQ(other.digest(), fingerprint_market_bars(changed));
  }
}

// A bar added with a stamp beside it streams as the bar carrying that stamp
// (short, empty, or too long to be laid out with its prices), its own
// timestamp unread.
TEST(MarketFingerprint, AStampBesideABarIsItsTimestamp) {
  std::vector<Bar> bars = long_stream_bars();
  MarketFingerprint beside;
  for (std::size_t k = 0; k < bars.size(); ++k) {
    std::string stamp(k % 5 == 0   ? 0
                      : k % 5 == 1 ? 70 + k % 9
                                   : 20,
                      static_cast<char>('0' + k % 10));
    Bar other = bars[k];
    other.timestamp = k % 2 == 0 ? std::optional<std::string>() : std::optional<std::string>("x");
    beside.add(other, stamp);
    bars[k].timestamp = stamp;
  }
  EXPECT_EQ(beside.digest(), fingerprint_market_bars(bars));
}

}  // namespace
}  // namespace lorvic
