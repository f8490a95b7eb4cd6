// The bars-file reader: CSV and JSON bars, their faults and their time order.
#include "lorvic_cuda_engine/bars_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/training_market_profile.h"

namespace {

using lorvic::bars_from_file_text;
using lorvic::BarsOptions;

constexpr const char* kHeader = "timestamp,open,high,low,close,volume\n";

TEST(BarsCsv, ReadsExchangeExportsWithTheirUsualVariations) {
  // CRLF line ends, a byte-order mark, a header in another case with blanks,
  // a blank line and a missing final line feed.
  const std::string text =
      "\xEF\xBB\xBF Timestamp , OPEN,High,Low,Close,Volume\r\n"
      "2026-01-05 00:00,100,101.5, 99.25 ,100.75,1e3\r\n"
      "\r\n"
      ",1,2,0.5,1.5,0";
  // Blanks around a name or a number are dropped, so ` 99.25 ` reads as 99.25 and `1e3` as 1000.
  // The blank line yields no bar, which leaves two. The second bar's empty timestamp raises no
  // time-order fault against the dated bar before it.
  auto bars = bars_from_file_text("x.csv", text);
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), 2u);
  const lorvic::Bar& b = (*bars)[0];
  EXPECT_EQ(b.timestamp, "2026-01-05 00:00");  // verbatim
  EXPECT_EQ(b.open, 100.0);
  EXPECT_EQ(b.high, 101.5);
  EXPECT_EQ(b.low, 99.25);
  EXPECT_EQ(b.close, 100.75);
  EXPECT_EQ(b.volume, 1000.0);
  EXPECT_EQ((*bars)[1].timestamp, "");  // an empty field is an empty timestamp
  EXPECT_EQ((*bars)[1].close, 1.5);

  // A header without bars is a valid file with zero bars, whereas a text that is empty or all
  // blank is an error (see the cases of the next test).
  auto header_only = bars_from_file_text("x.csv", kHeader);
  ASSERT_TRUE(header_only.has_value());
  EXPECT_TRUE(header_only->empty());
}

// Compares whole messages, so any change of wording in the reader must be made here too.
TEST(BarsCsv, ReportsTheFileAndLineOfTheFirstFault) {
  const std::string good = "t,1,2,0.5,1.5,10\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {std::string(kHeader) + good + "t,1,2,0.5,1.5\n", "x.csv:3: expected 6 fields, got 5"},
      {std::string(kHeader) + "\n\n" + "t,1,2,0.5,1.5,10,11\n",
       "x.csv:4: expected 6 fields, got 7"},
      {std::string(kHeader) + good + good + "t,1,2,0.5,nan,10\n",
       "x.csv:4: invalid number `nan` in column close"},
      {std::string(kHeader) + "t,1,2,,1.5,10\n", "x.csv:2: invalid number `` in column low"},
      {std::string(kHeader) + "t,1;2,2,0.5,1.5,10\n",
       "x.csv:2: invalid number `1;2` in column open"},
      {"\n when,opening,hi,lo,last,vol\n" + good,
       "x.csv:2: expected the CSV header `timestamp,open,high,low,close,volume`, got ` "
       "when,opening,hi,lo,last,vol`"},
      {good,
       "x.csv:1: expected the CSV header `timestamp,open,high,low,close,volume`, got "
       "`t,1,2,0.5,1.5,10`"},
      {"",
       "x.csv: empty file: expected a JSON array of bars or CSV with the header "
       "`timestamp,open,high,low,close,volume`"},
      {" \r\n\n",
       "x.csv: empty file: expected a JSON array of bars or CSV with the header "
       "`timestamp,open,high,low,close,volume`"},
      {std::string(kHeader) + good + "t\xC3,1,2,0.5,1.5,10\n", "x.csv:3: not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bars = bars_from_file_text("x.csv", c.text);
    ASSERT_FALSE(bars.has_value());
    EXPECT_EQ(bars.error(), c.error);
  }
}

TEST(BarsCsv, RefusesBarsThatCannotBePrices) {
  struct Case {
    std::string bar;    // one CSV bar line, the third line of the file
    std::string error;  // after "x.csv:3: "
  };
  // The number is quoted without the blanks around it, as with ` 2.5 `. A timestamp such as `t` is
  // accepted as plain text, but one that has the form of a date and names an impossible one, such
  // as 30 February or hour 25, is refused.
  const Case cases[] = {
      {"t,0,2,0.5,1.5,10", "price `0` in column open is not above zero"},
      {"t,1,2,-0.5,1.5,10", "price `-0.5` in column low is not above zero"},
      {"t,1,2,0.5,-1,10", "price `-1` in column close is not above zero"},
      {"t,1,0.5,2,1.5,10", "high `0.5` is below low `2` (columns high and low)"},
      {"t,3,2,0.5,1.5,10", "open `3` is outside low `0.5` to high `2` (column open)"},
      {"t,1,2,0.5, 2.5 ,10", "close `2.5` is outside low `0.5` to high `2` (column close)"},
      {"t,1,2,0.5,0.25,10", "close `0.25` is outside low `0.5` to high `2` (column close)"},
      {"t,1,2,0.5,1.5,-1", "volume `-1` in column volume is negative"},
      {"2026-02-30T00:00:00Z,1,2,0.5,1.5,10",
       "timestamp `2026-02-30T00:00:00Z` in column timestamp is not a date and time on the "
       "calendar"},
      {"2026-01-05T25:00:00Z,1,2,0.5,1.5,10",
       "timestamp `2026-01-05T25:00:00Z` in column timestamp is not a date and time on the "
       "calendar"},
  };
  const std::string good = "t,1,2,0.5,1.5,10\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bar);
    for (const bool unordered : {false, true}) {
      auto bars = bars_from_file_text("x.csv", std::string(kHeader) + good + c.bar + "\n" + good,
                                      {.unordered = unordered});
      ASSERT_FALSE(bars.has_value());
      EXPECT_EQ(bars.error(), "x.csv:3: " + c.error);
    }
  }
  // The same in JSON, by key, and in six-element arrays.
  const std::string ok = R"({"open":1,"high":2,"low":0.5,"close":1.5,"volume":10})";
  auto json = bars_from_file_text(
      "x.json",
      "[\n" + ok + ",\n" + R"({"open":1,"high":0.5,"low":2,"close":1.5,"volume":1})" + "\n]");
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error(), "x.json:3: high `0.5` is below low `2` (columns high and low)");
  // In a six-element array the timestamp comes first and may be null; the -3 in last place is the
  // volume.
  auto arrays = bars_from_file_text("x.json", "[\n[null,1,2,0.5,1.5,-3]\n]");
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error(), "x.json:2: volume `-3` in column volume is negative");
  // A date without a time of day is held to the calendar as well: April has 30 days.
  auto stamp = bars_from_file_text(
      "x.json",
      R"([{"timestamp":"2026-04-31","open":1,"high":2,"low":0.5,"close":1.5,"volume":1}])");
  ASSERT_FALSE(stamp.has_value());
  EXPECT_EQ(stamp.error(),
            "x.json:1: timestamp `2026-04-31` in column timestamp is not a date and time on the "
            "calendar");
  // Flat bars (all four prices equal) and zero volume are prices.
  EXPECT_TRUE(bars_from_file_text("x.csv", std::string(kHeader) + "t,5,5,5,5,0\n").has_value());
}

TEST(BarsShapes, SortPutsBarsInTimeOrderAndRefusesTwoAtOneTime) {
  const std::string a = "2026-01-05T00:00:00Z,1,2,0.5,1.5,10\n";
  const std::string b = "2026-01-05T01:00:00Z,2,3,1.5,2.5,20\n";
  const std::string c = "2026-01-05T02:00:00Z,3,4,2.5,3.5,30\n";
  // The bars go in as 02:00, 00:00, 01:00. Their opens are 3, 1 and 2, so an open of 1 in front
  // and 3 at the back proves the order without looking at the timestamps.
  auto sorted = bars_from_file_text("x.csv", std::string(kHeader) + c + a + b, {.sort = true});
  ASSERT_TRUE(sorted.has_value()) << sorted.error();
  ASSERT_EQ(sorted->size(), 3u);
  EXPECT_EQ((*sorted)[0].open, 1.0);
  EXPECT_EQ((*sorted)[2].open, 3.0);
  // The fingerprint and the stamps are those of the sorted bars.
  std::string fingerprint;
  std::vector<std::string_view> stamps;
  // Kept in a variable because the views put in `stamps` point into this text and are read after
  // the call; a temporary string would be gone by then.
  const std::string text = std::string(kHeader) + c + a + b;
  auto viewed = bars_from_file_text("x.csv", text,
                                    {.sort = true, .stamps = &stamps, .fingerprint = &fingerprint});
  ASSERT_TRUE(viewed.has_value());
  EXPECT_EQ(stamps.front(), "2026-01-05T00:00:00Z");
  EXPECT_EQ(fingerprint, lorvic::fingerprint_market_bars(*sorted));
  const struct {
    std::string text, error;
  } refused[] = {
      {std::string(kHeader) + b + a + "2026-01-05 01:00," + "2,3,1.5,2.5,20\n",
       "x.csv:4: timestamp `2026-01-05 01:00` is the same time as `2026-01-05T01:00:00Z` on line "
       "2 (--sort refuses two bars at one time)"},
      {std::string(kHeader) + b + "bar-7,1,2,0.5,1.5,10\n",
       "x.csv:3: --sort needs a time on every bar: timestamp `bar-7` does not read as one"},
      {"[{\"open\":1,\"high\":2,\"low\":0.5,\"close\":1.5,\"volume\":1}]",
       "x.json:1: --sort needs a time on every bar: the bar has no timestamp"},
  };
  for (const auto& r : refused) {
    // The expected messages begin with the file name, so each text must be read under the name its
    // message carries.
    auto bars =
        bars_from_file_text(r.text.starts_with("[") ? "x.json" : "x.csv", r.text, {.sort = true});
    ASSERT_FALSE(bars.has_value());
    EXPECT_EQ(bars.error(), r.error);
  }
}

// A large file read by several threads in pieces is the file, byte for byte,
// whatever its size against the pieces; a bound it passes refuses it as
// before.
TEST(BarsFileText, ReadInPiecesIsTheWholeFile) {
  const std::string path = ::testing::TempDir() + "/read_in_pieces.bin";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Sizes just under, at and over 2 MiB, and two that are no whole number of MiB, so that a short
  // last piece is covered too.
  for (const std::size_t size : {2 * kMiB - 1, 2 * kMiB, 3 * kMiB + 7, 9 * kMiB + 4095}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    std::uint64_t state = size;
    for (char& c : bytes) {
      // A linear congruential generator, started from the size so that each run writes the same
      // bytes. Bytes without a short repeating pattern matter here: with a constant or periodic
      // filling, a piece stored at the wrong offset could still compare equal.
      state = state * 6364136223846793005u + 1442695040888963407u;
      // Takes the top byte, because the low bits of such a generator modulo 2^64 repeat after very
      // few steps.
      c = static_cast<char>(state >> 56);
    }
    {
      // Binary mode keeps line-feed bytes among the random ones from being translated on platforms
      // that do so, which would change the size and the content.
      std::FILE* out = std::fopen(path.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
      // Closing flushes what is still buffered, so it must succeed before the file is read back; a
      // failed write may show up only here.
      ASSERT_EQ(std::fclose(out), 0);
    }
    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
      const auto read = lorvic::read_text_file(path, lorvic::kBarsFileBound, workers);
      ASSERT_TRUE(read.has_value()) << read.error();
      // Compared inside EXPECT_TRUE so that a mismatch prints the number of workers and not two
      // binary strings of several megabytes.
      EXPECT_TRUE(*read == bytes) << workers;
    }
    // One byte less than the file holds, the tightest bound that must still refuse it.
    const lorvic::InputBound small{"a test file", size - 1};
    const auto refused = lorvic::read_text_file(path, small, 8);
    ASSERT_FALSE(refused.has_value());
    // The refusal may not depend on how the file is read: eight workers must give the message of a
    // call that leaves the number of workers at its default.
    EXPECT_EQ(refused.error(), lorvic::read_text_file(path, small).error());
  }
  std::remove(path.c_str());
}

// The times the reader hands out are those of the bars as it read them, and
// only where it read them itself: other readers of the times leave them to
// the caller (left empty, as asked, also when something was in them).
TEST(BarsShapes, TimesAreTheReadersOwnOrLeftEmpty) {
  // The three bars cover a readable ISO time, text that is no time, and Unix seconds with blanks
  // around them. 1767578400 is 02:00 on the same day, two hours after the first bar, so the file
  // is in order.
  const std::string csv = std::string(kHeader) + "2026-01-05T00:00:00Z,1,2,0.5,1.5,10\n" +
                          "n/a,2,3,1.5,2.5,20\n" + " 1767578400 ,3,4,2.5,3.5,30\n";
  // Starts with seven entries so that the check for three below also proves that the reader sets
  // the size and does not append.
  std::vector<std::optional<lorvic::Instant>> times(7);
  auto bars = bars_from_file_text("x.csv", csv, {.times = &times});
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0], lorvic::parse_timestamp("2026-01-05T00:00:00Z"));
  // A timestamp that cannot be read keeps its place as an empty optional, so `times` stays aligned
  // with the bars by index.
  EXPECT_FALSE(times[1].has_value());
  EXPECT_EQ(times[2], lorvic::parse_timestamp("1767578400"));
  // The options hold only a pointer to the format, so the string must live until the last read in
  // the loop below.
  const std::string format = "%Y-%m-%dT%H:%M:%SZ";
  // One row for each way the times are left to the caller: sorting, a date format of the caller's,
  // a given epoch unit, a CSV without a time column, and JSON. Whoever asks for `times` has to
  // handle an empty vector after a successful read.
  const struct {
    std::string name, text;
    BarsOptions options;
  } untimed[] = {
      {"x.csv", std::string(kHeader) + "2026-01-05T00:00:00Z,1,2,0.5,1.5,10\n", {.sort = true}},
      {"x.csv",
       std::string(kHeader) + "2026-01-05T00:00:00Z,1,2,0.5,1.5,10\n",
       {.date_format = &format}},
      {"x.csv",
       std::string(kHeader) + "1767571200,1,2,0.5,1.5,10\n",
       {.epoch_unit = lorvic::EpochUnit::kSeconds}},
      {"x.csv", "open,high,low,close,volume\n1,2,0.5,1.5,10\n", {}},
      {"x.json",
       "[{\"timestamp\":\"2026-01-05T00:00:00Z\",\"open\":1,\"high\":2,\"low\":0.5,"
       "\"close\":1.5,\"volume\":1}]",
       {}},
  };
  for (const auto& u : untimed) {
    SCOPED_TRACE(u.text);
    // Filled with two real values before each read, so an empty vector afterwards proves that the
    // reader cleared it and did not just leave it alone.
    times.assign(2, lorvic::Instant{});
    // The table is const and its rows do not set `times`, so the pointer is added to a copy.
    BarsOptions options = u.options;
    options.times = &times;
    auto read = bars_from_file_text(u.name, u.text, options);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(times.empty());
  }
}

TEST(BarsShapes, ColumnsNameTheFieldsOfAFileWithoutAHeader) {
  // `open_time` supplies the timestamp and `close_time` is not used, yet it still counts as a
  // field: a row must have seven.
  const std::string columns = "open_time,open,high,low,close,volume,close_time";
  auto bars = bars_from_file_text("k.csv", "1767571200000,1,2,0.5,1.5,10,1767574799999\n",
                                  {.columns = &columns});
  ASSERT_TRUE(bars.has_value()) << bars.error();
  EXPECT_EQ((*bars)[0].timestamp, "1767571200000");
  EXPECT_EQ((*bars)[0].close, 1.5);
  auto short_line = bars_from_file_text("k.csv", "1,1,2,0.5,1.5\n", {.columns = &columns});
  ASSERT_FALSE(short_line.has_value());
  EXPECT_EQ(short_line.error(), "k.csv:1: expected 7 fields, got 5");
  const std::string bad = "time,open,high";
  // A fault in the list of names is reported against the option and not against a line of the
  // file. `close` and `volume` are missing too, but the message names just the first one, `low`.
  auto missing = bars_from_file_text("k.csv", "1,1,2\n", {.columns = &bad});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "--columns: the CSV header has no `low` column: `time,open,high`");
}

TEST(BarsJson, KeysAreMatchedInAnyCase) {
  // `Note` is an unknown key and is skipped, and its value `Open` must not be mistaken for the
  // field of that name.
  auto bars = bars_from_file_text(
      "x.json",
      R"([{"Timestamp":"2026-01-05","Open":1,"HIGH":2,"low":0.5,"Close":1.5,"Volume":3,"Note":"Open"}])");
  ASSERT_TRUE(bars.has_value()) << bars.error();
  EXPECT_EQ((*bars)[0].timestamp, "2026-01-05");
  EXPECT_EQ((*bars)[0].high, 2.0);
  // Keys that differ only in case are one field, so `open` and `Open` together are a duplicate,
  // not two fields of which one wins.
  auto twice = bars_from_file_text(
      "x.json", R"([{"open":1,"Open":1,"high":2,"low":0.5,"close":1.5,"volume":3}])");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().find("duplicate field `open`"), std::string::npos) << twice.error();
}

TEST(BarsJson, IsRecognisedByItsFirstNonBlankByte) {
  auto bars = bars_from_file_text(
      "x.json", " \n [{\"open\": 1, \"high\": 2, \"low\": 0.5, \"close\": 1.5, \"volume\": 3}]");
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), 1u);
  // A JSON bar without the key has no timestamp at all, unlike an empty CSV field, which gives an
  // empty string.
  EXPECT_FALSE((*bars)[0].timestamp.has_value());
  EXPECT_EQ((*bars)[0].close, 1.5);

  // The array is never closed. Just the file name in front is checked, since the rest of the
  // message is not fixed by this test.
  auto bad = bars_from_file_text("x.json", "[{\"open\": 1}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("x.json: ")) << bad.error();
}

// Each shape holds the same two bars (or fails with the exact message). The
// expected texts were written by hand from the reader's rules.
TEST(BarsShapes, HeaderFormsOrderTimestampsAndWrappers) {
  // The two stamps default to those of the reference bars, so only rows that write the time
  // differently or leave it out set them. Rows that expect an error never reach the stamp checks.
  struct Case {
    const char* shape;
    std::string name;
    std::string text;
    std::string error;  // empty: reads as the two reference bars
    std::optional<std::string> first_stamp = "2026-01-05T00:00:00Z";
    std::optional<std::string> second_stamp = "2026-01-05T01:00:00Z";
  };
  const std::string r1 = "100,101,99,100.5,10";
  const std::string r2 = "100.5,102,100,101.5,20";
  const std::string t1 = "2026-01-05T00:00:00Z";
  const std::string t2 = "2026-01-05T01:00:00Z";
  // Long enough to be cut: the message quotes 77 characters and three dots, 80 in all.
  const std::string long_header(200, 'q');
  const Case cases[] = {
      {"canonical header", "x.csv",
       "timestamp,open,high,low,close,volume\n" + t1 + "," + r1 + "\n" + t2 + "," + r2 + "\n", ""},
      {"exchange header", "x.csv",
       "Date,Open,High,Low,Close,Volume\r\n" + t1 + "," + r1 + "\r\n" + t2 + "," + r2 + "\r\n", ""},
      {"time", "x.csv", "TIME,open,high,low,close,volume\n" + t1 + "," + r1 + "\n" + t2 + "," + r2,
       ""},
      {"datetime", "x.csv",
       " DateTime ,open,high,low,close,volume\n" + t1 + "," + r1 + "\n" + t2 + "," + r2, ""},
      {"open_time in unix ms", "x.csv",
       "open_time,open,high,low,close,volume\n1767571200000," + r1 + "\n1767574800000," + r2, "",
       "1767571200000", "1767574800000"},
      {"columns in another order", "x.csv",
       "close,Volume,timestamp,open,low,high\n100.5,10," + t1 + ",100,99,101\n101.5,20," + t2 +
           ",100.5,100,102",
       ""},
      {"extra columns ignored", "x.csv",
       "open_time,open,high,low,close,volume,close_time,trades\n" + t1 + "," + r1 + ",x,7\n" + t2 +
           "," + r2 + ",y,8",
       ""},
      {"no time column", "x.csv", "open,high,low,close,volume\n" + r1 + "\n" + r2, "", std::nullopt,
       std::nullopt},
      {"unix seconds then ISO, increasing", "x.csv",
       "time,open,high,low,close,volume\n1767571200," + r1 + "\n" + t2 + "," + r2, "", "1767571200",
       t2},
      {"newest first", "x.csv",
       "timestamp,open,high,low,close,volume\n" + t2 + "," + r2 + "\n" + t1 + "," + r1,
       "x.csv:3: timestamp `2026-01-05T00:00:00Z` is not after `2026-01-05T01:00:00Z` on line 2 "
       "(--sort puts the bars in time order; --unordered reads the file as given)"},
      {"duplicated timestamp", "x.csv",
       "timestamp,open,high,low,close,volume\n" + t1 + "," + r1 + "\n\n2026-01-05 00:00:00+00:00," +
           r2,
       "x.csv:4: timestamp `2026-01-05 00:00:00+00:00` is not after `2026-01-05T00:00:00Z` on "
       "line 2 (--sort puts the bars in time order; --unordered reads the file as given)"},
      {"missing column", "x.csv", "Date,Open,High,Low,Close\n" + t1 + ",1,2,3,4",
       "x.csv:1: the CSV header has no `volume` column: `Date,Open,High,Low,Close`"},
      {"column twice", "x.csv", "timestamp,open,high,low,close,volume,Close\n",
       "x.csv:1: the CSV header names the column `close` twice: "
       "`timestamp,open,high,low,close,volume,Close`"},
      {"date and time columns", "x.csv", "Date,Time,Open,High,Low,Close,Volume\n",
       "x.csv:1: the CSV header names two time columns, `Date` and `Time`: "
       "`Date,Time,Open,High,Low,Close,Volume`"},
      {"row shorter than a wide header", "x.csv",
       "open_time,open,high,low,close,volume,close_time\n" + t1 + "," + r1 + "\n",
       "x.csv:2: expected 7 fields, got 6"},
      {"bad number named by its column", "x.csv", "volume,close,open,high,low\n1,2,3,4,x5\n",
       "x.csv:2: invalid number `x5` in column low"},
      {"long header line cut", "x.csv", long_header + "\n",
       "x.csv:1: expected the CSV header `timestamp,open,high,low,close,volume`, got `" +
           std::string(77, 'q') + "...`"},
      {"JSON objects", "x.json",
       "[{\"timestamp\": \"" + t1 +
           "\", \"open\": 100, \"high\": 101, \"low\": 99, \"close\": 100.5, \"volume\": 10},\n"
           " {\"timestamp\": \"" +
           t2 +
           "\", \"open\": 100.5, \"high\": 102, \"low\": 100, \"close\": 101.5, \"volume\": 20}]",
       ""},
      {"JSON numeric timestamps", "x.json",
       "[{\"open\": 100, \"high\": 101, \"low\": 99, \"close\": 100.5, \"volume\": 10, "
       "\"timestamp\": 1767571200000},\n"
       " [1767574800000, 100.5, 102, 100, 101.5, 20]]",
       "", "1767571200000", "1767574800000"},
      {"JSON unordered, by line", "x.json",
       "[\n  [1767574800, 100.5, 102, 100, 101.5, 20],\n\n  [\"" + t1 +
           "\", 100, 101, 99, 100.5, 10]\n]",
       "x.json:4: timestamp `2026-01-05T00:00:00Z` is not after `1767574800` on line 2 "
       "(--sort puts the bars in time order; --unordered reads the file as given)"},
      {"JSON wrapped in an object", "x.json",
       "{\"symbol\": \"BTC\", \"data\": [[\"" + t1 + "\", 100, 101, 99, 100.5, 10]], \"x\": []}",
       "x.json: a JSON object, expected a JSON array of bars; its arrays: `data` (1 elements), "
       "`x` (0 elements)"},
      {"NDJSON", "x.json",
       "{\"timestamp\": \"" + t1 +
           "\", \"open\": 100, \"high\": 101, \"low\": 99, \"close\": 100.5, \"volume\": 10}\n"
           "{\"timestamp\": \"" +
           t2 +
           "\", \"open\": 100.5, \"high\": 102, \"low\": 100, \"close\": 101.5, \"volume\": 20}\n",
       "x.json: newline-delimited JSON (one object per line), expected a JSON array of bars "
       "(enclose the lines in [ ] with commas between them)"},
      // The column is that of the file (checked against the same text with null
      // in the timestamp's place), not that of the text with quoted timestamps.
      {"JSON numeric timestamps and a missing field", "x.json",
       "[[1767571200, 1, 2, 0.5, 1.5, 10],\n {\"timestamp\": 1767574800, \"open\": 1, \"high\": 2, "
       "\"low\": 0.5, \"close\": 1.5}]",
       "x.json: missing field `volume` at line 2 column 74"},
      {"broken object", "x.json", "{\"data\": [1, 2}",
       "x.json: starts with `{` but is not a JSON object: expected `,` or `]` at line 1 column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    auto bars = bars_from_file_text(c.name, c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(bars.has_value());
      EXPECT_EQ(bars.error(), c.error);
      // A row that expects an error has no bars to compare.
      continue;
    }
    ASSERT_TRUE(bars.has_value()) << bars.error();
    ASSERT_EQ(bars->size(), 2u);
    EXPECT_EQ((*bars)[0].timestamp, c.first_stamp);
    EXPECT_EQ((*bars)[1].timestamp, c.second_stamp);
    const double expected[2][5] = {{100, 101, 99, 100.5, 10}, {100.5, 102, 100, 101.5, 20}};
    for (std::size_t k = 0; k < 2; ++k) {
      const lorvic::Bar& b = (*bars)[k];
      // All five fields are compared as one list, so a failure prints the whole bar. Exact
      // equality is sound because the values are whole or end in .5, which a double holds exactly.
      EXPECT_EQ((std::vector<double>{b.open, b.high, b.low, b.close, b.volume}),
                (std::vector<double>(expected[k], expected[k] + 5)));
    }
  }
}

TEST(BarsShapes, UnorderedReadsTheFileAsGiven) {
  const std::string text =
      "timestamp,open,high,low,close,volume\n2026-01-05T01:00:00Z,1,2,0.5,1.5,10\n"
      "2026-01-05T00:00:00Z,1,2,0.5,1.25,10\n";
  // Shows first that the default refuses this very text, so that the success below can come only
  // from the option.
  ASSERT_FALSE(bars_from_file_text("x.csv", text).has_value());
  auto bars = bars_from_file_text("x.csv", text, BarsOptions{.unordered = true});
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), 2u);
  // The two bars differ in their close alone, which makes it the proof that the file's own order
  // was kept.
  EXPECT_EQ((*bars)[0].close, 1.5);
  EXPECT_EQ((*bars)[1].close, 1.25);
}

// Large CSV files are read in parts side by side. Reading one with 8
// workers must give the bars of reading it with one, bit for bit, or the
// same first fault with the same line, wherever the fault lies: in the first
// or a later part, on the first or last line of a part, or (for time order)
// against a bar parts away. Parts are cut at about every eighth of the bytes
// after the header, so faults are put near those places.
class PartedCsv : public ::testing::Test {
 protected:
  // A line is 66 bytes: a stamp of 20 characters, five commas, five numbers of 8 characters and
  // the line feed. 40,000 of them make 2.64 million bytes. Making the file much smaller could
  // leave it below the size at which the reader splits it, and these tests would then compare one
  // thread with itself.
  static constexpr std::size_t kBars = 40'000;  // about 2.6 MB: 8 parts

  // The text of bar k (k = 0 ...) as a line, without its line end.
  static const std::string& bar_line(std::size_t k) {
    // Built on the first call and kept for the whole run, as the tests assemble the file many
    // times. The vector does not change afterwards, so the references handed out stay valid.
    static const std::vector<std::string> lines = [] {
      std::vector<std::string> all;
      for (std::size_t n = 0; n < kBars; ++n) all.push_back(make_bar_line(n));
      return all;
    }();
    return lines[k];
  }

  static std::string make_bar_line(std::size_t k) {
    const std::size_t minute = k % 60;
    const std::size_t hour = k / 60 % 24;
    // One bar a minute, 1440 a day. The day of the month runs from 1 to 28 and so exists in every
    // month. Bar 0 is 2026-01-02T00:00; bar 38,880 begins day 28, which becomes month 28 / 28 + 1
    // = 2 and day 28 % 28 + 1 = 1, so 1 February. The step from 28 January to 1 February leaves
    // days out, but the times still rise from bar to bar, as the order check demands.
    const std::size_t day = k / 1440 + 1;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2026-%02zu-%02zuT%02zu:%02zu:00Z", day / 28 + 1,
                  day % 28 + 1, hour, minute);
    // Lines of one length, so the parts begin near known bars.
    const double open = 200.0 + static_cast<double>(k % 977) * 0.0625;
    char line[192];
    // The close is at most 0.06 above the open and so stays between low and high. The volume grows
    // by a third with each bar, from 10000.00 to 13333.00, which keeps its width at 8 characters
    // and makes each bar distinct, so a lost, doubled or swapped bar shows up.
    std::snprintf(line, sizeof line, "%s,%.4f,%.4f,%.4f,%.4f,%.2f", stamp, open, open + 0.5,
                  open - 0.25, open + static_cast<double>(k % 7) * 0.01,
                  10000.0 + static_cast<double>(k) / 3.0);
    return line;
  }

  struct Text {
    std::string text;
    std::vector<std::size_t> lines;  // the 1-based line of each bar
  };

  // The file with `edit` applied to each bar line; `end` is the line end,
  // every `blank_every`-th bar is followed by a blank line.
  template <typename Edit>
  static Text file(Edit edit, const std::string& end = "\n", std::size_t blank_every = 0,
                   const std::string& lead = "") {
    Text t;
    t.text = lead + "timestamp,open,high,low,close,volume" + end;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(lead.begin(), lead.end(), '\n'));
    for (std::size_t k = 0; k < kBars; ++k) {
      t.text += edit(k, bar_line(k));
      t.text += end;
      t.lines.push_back(++line);
      // Bar 0 counts as well, so the first blank line follows the first bar. It holds a blank and
      // a tab, not nothing, and must be counted in `line` because the reader counts it too.
      if (blank_every != 0 && k % blank_every == 0) {
        t.text += " \t" + end;
        ++line;
      }
    }
    return t;
  }

  // Bars at the ends of the file, and the last bar of a part and the first
  // two of the next.
  static std::vector<std::size_t> fault_places() {
    std::vector<std::size_t> places = {0, 1, kBars - 1};
    for (std::size_t part = 1; part < 8; part += 3) {
      // Parts 1, 4 and 7 give the bars 5000 to 5002, 20000 to 20002 and 35000 to 35002. With the
      // three at the ends of the file that makes twelve places.
      for (std::size_t d = 0; d < 3; ++d) places.push_back(part * kBars / 8 + d);
    }
    return places;
  }

  // Reads the text four ways and requires one result. The text needs a timestamp column, and
  // `options` must not ask for sorting, a date format or an epoch unit, since the reader then
  // leaves `times` empty and the size check on it fails. A failed ASSERT leaves this helper only;
  // the calling test goes on.
  static void expect_same(const std::string& text, const BarsOptions& options = {}) {
    BarsOptions parted = options;
    parted.workers = 8;
    const auto one = bars_from_file_text("x.csv", text, options);
    const auto many = bars_from_file_text("x.csv", text, parted);
    // On one thread with its timestamps, the fingerprint taken after the parts.
    std::string whole_fingerprint;
    BarsOptions whole = options;
    whole.fingerprint = &whole_fingerprint;
    ASSERT_EQ(bars_from_file_text("x.csv", text, whole).has_value(), one.has_value());
    // The bars without their timestamps, which are views into the text.
    std::vector<std::string_view> stamps;
    std::vector<std::optional<lorvic::Instant>> times;
    std::string fingerprint;
    BarsOptions viewed = parted;
    viewed.stamps = &stamps;
    viewed.times = &times;
    viewed.fingerprint = &fingerprint;
    const auto bare = bars_from_file_text("x.csv", text, viewed);
    // The message prints the error of whichever read failed; asking the successful one for its
    // error would not be valid.
    ASSERT_EQ(one.has_value(), many.has_value()) << (one ? many.error() : one.error());
    ASSERT_EQ(one.has_value(), bare.has_value()) << (one ? bare.error() : one.error());
    // After a failure there are no bars to compare, so equal messages, which include the line, are
    // the whole check.
    if (!one) {
      EXPECT_EQ(many.error(), one.error());
      EXPECT_EQ(bare.error(), one.error());
      return;
    }
    // The bars in `bare` carry no timestamps, yet the fingerprint returned with them must equal
    // the one computed from the complete bars.
    EXPECT_EQ(fingerprint, lorvic::fingerprint_market_bars(*one));
    EXPECT_EQ(whole_fingerprint, fingerprint);
    // The sizes are asserted before the loop, which indexes all of these vectors by the positions
    // in `one`.
    ASSERT_EQ(stamps.size(), one->size());
    ASSERT_EQ(times.size(), one->size());
    ASSERT_EQ(many->size(), one->size());
    ASSERT_EQ(bare->size(), one->size());
    for (std::size_t k = 0; k < one->size(); ++k) {
      const lorvic::Bar& a = (*one)[k];
      const lorvic::Bar& b = (*many)[k];
      ASSERT_EQ(a.timestamp, b.timestamp) << k;
      ASSERT_FALSE((*bare)[k].timestamp.has_value()) << k;
      ASSERT_EQ(a.timestamp, std::string(stamps[k])) << k;
      ASSERT_EQ(times[k], lorvic::parse_timestamp(*a.timestamp)) << k;
      for (auto field : {&lorvic::Bar::open, &lorvic::Bar::high, &lorvic::Bar::low,
                         &lorvic::Bar::close, &lorvic::Bar::volume}) {
        // Compares the bits and not the values: with == a 0.0 would pass for a -0.0, and a NaN
        // would differ from itself.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a.*field), std::bit_cast<std::uint64_t>(b.*field))
            << k;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a.*field),
                  std::bit_cast<std::uint64_t>((*bare)[k].*field))
            << k;
      }
    }
  }
};

TEST_F(PartedCsv, SameBarsAsReadingOnOneThread) {
  const auto same = [](std::size_t, std::string line) { return line; };
  const Text plain = file(same);
  auto bars = bars_from_file_text("x.csv", plain.text, {.workers = 8});
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), kBars);
  // The first 20 characters of a line are its stamp, as in `2026-01-02T00:00:00Z`. Checking the
  // last bar by name shows that the last part was read and put at the end.
  EXPECT_EQ((*bars)[kBars - 1].timestamp, bar_line(kBars - 1).substr(0, 20));
  expect_same(plain.text);
  // CRLF, a byte-order mark and blank lines before the header, blank lines
  // between bars, no final line end.
  Text crlf = file(same, "\r\n", 97, "\xEF\xBB\xBF \r\n\r\n");
  // Takes off the final CR and LF. Bar 39,999 is not a multiple of 97, so no blank line follows it
  // and these two bytes are its own line end.
  crlf.text.resize(crlf.text.size() - 2);
  expect_same(crlf.text);
  // Another column order, a column left out, timestamps that are not times
  // for whole parts (the order check spans them).
  expect_same(file([](std::size_t k, std::string line) {
                return (k > kBars / 4 && k < kBars * 3 / 4 ? "n/a" : line.substr(0, 20)) +
                       line.substr(20) + ",x";
              }).text);
}

TEST_F(PartedCsv, SameFirstFaultWhereverItIs) {
  for (const std::size_t at : fault_places()) {
    SCOPED_TRACE(at);
    // Cuts the volume off bar `at`, leaving five fields.
    const Text short_row = file([at](std::size_t k, std::string line) {
      return k == at ? line.substr(0, line.rfind(',')) : line;
    });
    auto bars = bars_from_file_text("x.csv", short_row.text, {.workers = 8});
    ASSERT_FALSE(bars.has_value());
    EXPECT_EQ(bars.error(),
              "x.csv:" + std::to_string(short_row.lines[at]) + ": expected 6 fields, got 5");
    expect_same(short_row.text);
    // A bad number there and a short row further on: the first one counts.
    expect_same(file(
                    [at](std::size_t k, std::string line) {
                      // Replaces the first digit of the open, so `200.0000` becomes `x00.0000`.
                      if (k == at) return line.replace(line.find(',') + 1, 1, "x");
                      // The second fault lies 13,333 bars on, more than two parts away, so another
                      // worker may well meet it first; the fault nearer the start of the file must
                      // still be the one reported. For places near the end this index is past the
                      // last bar and there is just the one fault.
                      return k == at + kBars / 3 ? line.substr(0, line.rfind(',')) : line;
                    },
                    "\r\n", 13)
                    .text);
    // A bar not after the one before it, found only when no part has a
    // fault of form.
    const Text back = file([at](std::size_t k, std::string line) {
      return k == at && at > 0 ? bar_line(at - 1) : line;
    });
    expect_same(back.text);
    // With the order check off the same text must be read in full, repeated bar included.
    expect_same(back.text, {.unordered = true});
  }
}

}  // namespace
