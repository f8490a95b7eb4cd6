// The bars-file reader and the strict number readers, in process.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "bars_file.h"
#include "numbers.h"

namespace {

using lorvic_cli::bars_from_file_text;
using lorvic_cli::parse_decimal;
using lorvic_cli::parse_unsigned;

// The refused spellings include ones a general reader would accept in full or in part: inf, nan,
// the prefix of `5,5` and the 1 of `1O4.32`, which has a letter O. `1e999` is different: its
// spelling is fine, and it fails on range during the conversion.
TEST(ParseDecimal, AcceptsPlainDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"0", 0.0},
      {"42", 42.0},
      {"-0.25", -0.25},
      {"+7", 7.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"2.5E-2", 0.025},
      {"101.61", 101.61},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"5,5", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1O4.32", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"--5", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares exactly, without a tolerance: `2.5E-2` has to give the same double as the literal
    // 0.025.
    EXPECT_EQ(parse_decimal(c.text), c.expected);
  }
}

TEST(ParseUnsigned, DigitsThatFit) {
  EXPECT_EQ(parse_unsigned("0"), 0u);
  // The largest 64-bit value and the one after it, so both sides of the overflow edge are held.
  EXPECT_EQ(parse_unsigned("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_unsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned("-1"), std::nullopt);
  EXPECT_EQ(parse_unsigned("+1"), std::nullopt);
  EXPECT_EQ(parse_unsigned("1.0"), std::nullopt);
  EXPECT_EQ(parse_unsigned(""), std::nullopt);
}

constexpr const char* kHeader = "timestamp,open,high,low,close,volume\n";

// The blank line yields no bar, so four lines of text give two bars. Blanks around a number are
// dropped, as ` 99.25 ` shows.
TEST(BarsCsv, ReadsExchangeExportsWithTheirUsualVariations) {
  // CRLF line ends, a byte-order mark, a header in another case with blanks,
  // a blank line and a missing final line feed.
  const std::string text =
      "\xEF\xBB\xBF Timestamp , OPEN,High,Low,Close,Volume\r\n"
      "2026-01-05 00:00,100,101.5, 99.25 ,100.75,1e3\r\n"
      "\r\n"
      ",1,2,0.5,1.5,0";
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

  // A header with no rows is a valid file of zero bars, unlike a file with no text at all, which
  // the next test expects to be refused.
  auto header_only = bars_from_file_text("x.csv", kHeader);
  ASSERT_TRUE(header_only.has_value());
  EXPECT_TRUE(header_only->empty());
}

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
      {"\n time,open,high,low,close,volume\n" + good,
       "x.csv:2: expected the CSV header `timestamp,open,high,low,close,volume`, got ` "
       "time,open,high,low,close,volume`"},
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

// Blanks and a line feed before the bracket still lead to the JSON reader. A bar without a
// timestamp key has no timestamp here, whereas an empty CSV field gives an empty string.
TEST(BarsJson, IsRecognisedByItsFirstNonBlankByte) {
  auto bars = bars_from_file_text(
      "x.json", " \n [{\"open\": 1, \"high\": 2, \"low\": 0.5, \"close\": 1.5, \"volume\": 3}]");
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), 1u);
  EXPECT_FALSE((*bars)[0].timestamp.has_value());
  EXPECT_EQ((*bars)[0].close, 1.5);

  // The array is left open. Only the file name in front is compared, so the wording of the JSON
  // reader's own message may change freely.
  auto bad = bars_from_file_text("x.json", "[{\"open\": 1}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("x.json: ")) << bad.error();
}

}  // namespace
