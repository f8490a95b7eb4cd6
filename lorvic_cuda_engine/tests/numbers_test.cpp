// The strict number readers.
#include "lorvic_cuda_engine/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

namespace {

using lorvic::parse_decimal;
using lorvic::parse_unsigned;

// An empty optional stands for refusal, so one table covers both the accepted and the refused
// texts.
TEST(ParseDecimal, AcceptsPlainDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // A leading plus, a missing whole part and a missing fraction are accepted, but at least one
  // digit is needed: "." is refused. The whole text must be the number, so spaces at either end
  // are not trimmed. In "1O4.32" the second character is a letter. "1e999" is refused instead of
  // becoming infinity.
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
    EXPECT_EQ(parse_decimal(c.text), c.expected);
  }
}

// Short prices take a quicker path than long or exponent forms; every form
// must give from_chars's double to the bit. Digits of every length around
// that path's limits (19 digits, 2^53, 22 fraction digits), signs and
// points in every place, from a fixed generator.
TEST(ParseDecimal, SameBitsAsFromChars) {
  // A fixed non-zero start gives the same texts in every run; from zero the xorshift would never
  // leave zero.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Chosen around the limits: 9007199254740993 is 2^53 + 1, which no double holds, and
  // 18446744073709551615 is the largest 64-bit value.
  std::vector<std::string> texts = {"9007199254740992",
                                    "9007199254740993",
                                    "9007199254740991.5",
                                    "0.1",
                                    "0.3",
                                    "-0",
                                    "-0.0",
                                    "+0.0",
                                    "1844674407370955161",
                                    "18446744073709551615",
                                    "9999999999999999999",
                                    "0.0000000000000000001",
                                    "123456789.0123456789"};
  for (int k = 0; k < 200'000; ++k) {
    std::string t;
    // One draw decides the sign, length and point from different bits. Remainders 2 and 3 leave
    // the number unsigned.
    const std::uint64_t r = next();
    if (r % 4 == 0) t += '-';
    if (r % 4 == 1) t += '+';
    const std::size_t length = 1 + (r >> 8) % 24;
    // The point has length + 2 possible places. For length 3, 0 gives ".123", 3 gives "123."
    // through the check after the loop, and 4 gives no point.
    const std::size_t point = (r >> 16) % (length + 2);
    for (std::size_t d = 0; d < length; ++d) {
      if (d == point) t += '.';
      t += static_cast<char>('0' + next() % 10);
    }
    if (point == length) t += '.';
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) {
    std::string_view digits = t;
    // from_chars does not accept a leading plus, while parse_decimal does, so it is removed for
    // the reference only.
    if (digits.front() == '+') digits.remove_prefix(1);
    double expected = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    ASSERT_EQ(ec, std::errc()) << t;
    // from_chars may stop early and still succeed, so the end is checked as well.
    ASSERT_EQ(end, digits.data() + digits.size()) << t;
    const auto got = parse_decimal(t);
    ASSERT_TRUE(got.has_value()) << t;
    // Comparing the bits separates -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(expected)) << t;
  }
}

// One above the maximum is refused, not wrapped round to 0. A leading plus is refused here, unlike
// in parse_decimal.
TEST(ParseUnsigned, DigitsThatFit) {
  EXPECT_EQ(parse_unsigned("0"), 0u);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_unsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned("-1"), std::nullopt);
  EXPECT_EQ(parse_unsigned("+1"), std::nullopt);
  EXPECT_EQ(parse_unsigned("1.0"), std::nullopt);
  EXPECT_EQ(parse_unsigned(""), std::nullopt);
}

}  // namespace
