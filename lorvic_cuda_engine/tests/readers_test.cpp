// The argument readers as one table: each row names a reader, the condition
// text, and the expected result written out ("[]" for an empty list, "none"
// for nothing). Expected values are read off the texts by hand.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_readers.h"
#include "lorvic_cuda_engine/cpu.h"

namespace lorvic {
namespace {

// Checks the argument readers by turning each result into text and comparing it with the text
// written in a table row. A row picks a reader through the enum, run() calls that reader and
// formats what it returns with the show() overloads, and the single test walks the table.
// Comparing text lets lists, pairs, triples and empty optionals share one expected column, and it
// lets a NaN result be checked, since "nan" equals "nan" while NaN never equals itself. A new
// reader needs an enumerator, a case in run() and its rows.
enum class Reader { kPeriods, kArgs, kBand, kPsar, kLinreg, kVolumeSma, kAtrMultiplier, kLast };

// Gives the shortest text that reads back as the same double, so 2.0 becomes "2" and 1e3 becomes
// "1000", with no padding zeros to write in the table.
std::string show(double v) {
  char buf[64];
  // The shortest form of a double is at most 24 characters, so 64 bytes always hold it and the
  // error code needs no test.
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so the string is built from the range that ends at
  // res.ptr.
  return std::string(buf, res.ptr);
}

std::string show(const std::vector<std::uint64_t>& list) {
  std::string out = "[";
  // The separator goes before each item but the first, so {10, 50} gives "[10, 50]" and an empty
  // list leaves just "[]".
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + std::to_string(list[i]);
  return out + "]";
}

// Only the first three readers use name; the other cases ignore it.
std::string run(Reader reader, std::string_view name, std::string_view text) {
  switch (reader) {
    case Reader::kPeriods:
      // The readers take the text first and the name second, the reverse of run(). Both are
      // string_view, so swapped arguments would still compile.
      return show(periods_in(text, name));
    case Reader::kArgs:
      return show(indicator_args_in(text, name));
    case Reader::kBand: {
      const auto r = band_args_in(text, name);
      // The integer period goes through to_string and the number through show(), which yields "(1,
      // 1.5)" rather than a padded decimal.
      return r ? "(" + std::to_string(r->first) + ", " + show(r->second) + ")" : "none";
    }
    case Reader::kPsar: {
      const auto r = psar_args_in(text);
      return r ? "(" + show((*r)[0]) + ", " + show((*r)[1]) + ", " + show((*r)[2]) + ")" : "none";
    }
    case Reader::kLinreg: {
      const auto r = linreg_args_in(text);
      // Both parts are integers here. A period of 0 must show as 0, as in "(0, 0)" for linreg(0,
      // x).
      return r ? "(" + std::to_string(r->first) + ", " + std::to_string(r->second) + ")" : "none";
    }
    case Reader::kVolumeSma: {
      const auto r = volume_sma_period_in(text);
      return r ? std::to_string(*r) : "none";
    }
    case Reader::kAtrMultiplier: {
      const auto r = atr_multiplier_in(text);
      return r ? show(*r) : "none";
    }
    case Reader::kLast: {
      const auto r = last_number(text);
      // The test asks whether a value is present, not whether it is nonzero: "x > 1_000" reads as
      // 0 and must give "0", not "none".
      return r ? show(*r) : "none";
    }
  }
  // Every enumerator returns inside the switch, so only a value outside the enum gets here. The
  // word matches no expected text, so such a row would fail.
  return "unreachable";
}

// The views point at string literals, which live for the whole program, so the table can be
// constexpr without owning any text.
struct Case {
  Reader reader;
  std::string_view name;  // for the readers that take one
  std::string_view text;
  // Compared character by character, so the space after each comma and the brackets must match
  // what run() builds.
  std::string_view expected;
};

constexpr Case kCases[] = {
    // periods_in: one integer argument per occurrence, raised to at least 1.
    {Reader::kPeriods, "rsi", "rsi(x) > rsi(7)", "[7]"},
    {Reader::kPeriods, "sma", "sma(10) > sma(50)", "[10, 50]"},
    {Reader::kPeriods, "sma", "sma( 0 ) > sma(+3)", "[1, 3]"},
    {Reader::kPeriods, "sma", "sma(-5) or sma(5.0) or sma(1_000) or sma(0x10) or sma()", "[]"},
    {Reader::kPeriods, "wma", "vwma(5) > wma(9)", "[5, 9]"},  // matches inside vwma(
    {Reader::kPeriods, "rsi", "RSI(14) > 70", "[]"},          // case-sensitive
    {Reader::kPeriods, "sma", "sma(10) > sma(50", "[10]"},    // missing ")"
    {Reader::kPeriods, "sma", "sma(10, 20) > sma(30)", "[30]"},
    {Reader::kPeriods, "sma", "close > 5", "[]"},
    // Nested calls: each argument runs to the first ")" after its "(", so
    // the outer ones hold the inner calls and are not periods.
    {Reader::kPeriods, "rsi", "rsi(rsi(rsi(14)))", "[14]"},
    {Reader::kPeriods, "rsi", "rsi(1 rsi( 2 \u3000)", "[2]"},
    {Reader::kPeriods, "rsi", "rsi(\u00a07\u2028)", "[7]"},  // Unicode white space trimmed
    {Reader::kPeriods, "rsi", "rsi(7\u00e9)", "[]"},
    // indicator_args_in: every integer comma piece.
    {Reader::kArgs, "adx", "adx(14, 20)", "[14, 20]"},
    {Reader::kArgs, "adx", "adx(14, x, 0) > adx(7)", "[14, 1, 7]"},
    {Reader::kArgs, "adx", "adx(3) > 20 and adx(14, 20", "[3]"},  // missing ")"
    {Reader::kArgs, "macd", "macd(12, 2.5, 1_000, 26)", "[12, 26]"},
    // Nested calls share the pieces after their common ")"'s commas.
    {Reader::kArgs, "adx", "adx(adx(1, 2), 3)", "[2, 1, 2]"},
    {Reader::kArgs, "adx", "adx(+3, adx( 4 ,x), 5)", "[3, 4]"},
    {Reader::kArgs, "adx", "adx(5 adx(6, 7 adx(8, 9)", "[9, 6, 9, 8, 9]"},
    {Reader::kArgs, "adx", "adx(1,2) adx(3) adx(4,", "[1, 2, 3]"},
    // band_args_in: exactly (integer period, number) in the first occurrence.
    {Reader::kBand, "bb_upper", "bb_upper(20)", "none"},
    {Reader::kBand, "bb_upper", "bb_upper(20, 2)", "(20, 2)"},
    {Reader::kBand, "bb_upper", "close > bb_upper( 0 , 1.5 ) and bb_upper(30, 3)", "(1, 1.5)"},
    {Reader::kBand, "bb_upper", "bb_upper(20, -1)", "(20, 0)"},
    {Reader::kBand, "bb_upper", "bb_upper(20, nan)", "(20, 0)"},
    {Reader::kBand, "bb_upper", "bb_upper(20, inf)", "(20, inf)"},
    {Reader::kBand, "bb_upper", "bb_upper(20, 1e3)", "(20, 1000)"},
    {Reader::kBand, "bb_upper", "bb_upper(20, 5,5)", "none"},
    {Reader::kBand, "bb_upper", "bb_upper(20, 1_000)", "none"},
    {Reader::kBand, "bb_upper", "bb_upper(20, 0x10)", "none"},
    {Reader::kBand, "bb_upper", "bb_upper(x, 2)", "none"},
    {Reader::kBand, "bb_upper", "bb_upper(20, 2", "none"},  // missing ")"
    // psar_args_in: the first three pieces as numbers.
    {Reader::kPsar, "", "close > psar(0.02, 0.02, 0.2)", "(0.02, 0.02, 0.2)"},
    {Reader::kPsar, "", "psar(0.02, 0.02)", "none"},
    {Reader::kPsar, "", "psar()", "none"},
    {Reader::kPsar, "", "psar(0.02, 0.02, 0.2, junk)", "(0.02, 0.02, 0.2)"},
    {Reader::kPsar, "", "psar(.5, 5., 1e-1)", "(0.5, 5, 0.1)"},
    {Reader::kPsar, "", "psar(INF, -Infinity, NaN)", "(inf, -inf, nan)"},
    {Reader::kPsar, "", "psar(0.02, abc, 0.2)", "none"},
    {Reader::kPsar, "", "psar(0.02, 0.02, 0.2", "none"},  // missing ")"
    // linreg_args_in: period not raised, offset 0 when missing or not an integer.
    {Reader::kLinreg, "", "close > linreg(50)", "(50, 0)"},
    {Reader::kLinreg, "", "linreg(50, 3)", "(50, 3)"},
    {Reader::kLinreg, "", "linreg(0, x)", "(0, 0)"},
    {Reader::kLinreg, "", "linreg(, 3)", "none"},
    {Reader::kLinreg, "", "linreg(5.5)", "none"},
    {Reader::kLinreg, "", "linreg(50, 3", "none"},  // missing ")"
    // volume_sma_period_in.
    {Reader::kVolumeSma, "", "volume > sma(volume, 20)", "20"},
    {Reader::kVolumeSma, "", "volume > sma(volume,0)", "1"},
    {Reader::kVolumeSma, "", "volume > sma(volume, x)", "none"},
    {Reader::kVolumeSma, "", "volume > sma(close, 20)", "none"},
    {Reader::kVolumeSma, "", "volume > sma(volume, 20", "none"},  // missing ")"
    // atr_multiplier_in: the first word after the last "*".
    {Reader::kAtrMultiplier, "", "close > kc_upper(20) * 1.5", "1.5"},
    {Reader::kAtrMultiplier, "", "close > atr(14) * 2 * 1.5 and more", "1.5"},
    {Reader::kAtrMultiplier, "", "close > atr(14) *2.5", "2.5"},
    {Reader::kAtrMultiplier, "", "close > atr(14)", "none"},
    {Reader::kAtrMultiplier, "", "close > atr(14) *  ", "none"},
    {Reader::kAtrMultiplier, "", "close > atr(14) * x", "none"},
    {Reader::kAtrMultiplier, "", "close > atr(14) * 5,5", "none"},
    {Reader::kAtrMultiplier, "", "close > atr(14) * 1_000", "none"},
    {Reader::kAtrMultiplier, "", "close > atr(14) * 0x10", "none"},
    {Reader::kAtrMultiplier, "", "close > atr(14) * inf", "inf"},
    // last_number: maximal runs of 0-9, "-" and "."; the last one that reads.
    {Reader::kLast, "", "close > open", "none"},
    {Reader::kLast, "", "rsi(14) > 70", "70"},
    {Reader::kLast, "", "close > -3.5", "-3.5"},
    {Reader::kLast, "", "rsi(14) > 70 and x > 1.2.3", "70"},
    {Reader::kLast, "", "a - b", "none"},
    {Reader::kLast, "", "sma(5,5)", "5"},
    {Reader::kLast, "", "x > 1_000", "0"},  // runs "1" and "000"
    {Reader::kLast, "", "x > 0x10", "10"},  // runs "0" and "10"
};

TEST(Readers, Table) {
  for (const Case& c : kCases) {
    // Adds the condition text to any failure in this pass of the loop, as the line number reported
    // is the same for all rows.
    SCOPED_TRACE(std::string(c.text));
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // failing row.
    EXPECT_EQ(run(c.reader, c.name, c.text), c.expected);
  }
}

}  // namespace
}  // namespace lorvic
