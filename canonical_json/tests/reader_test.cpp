#include "canonical_json/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"

namespace canonical_json {
namespace {

struct ErrorCase {
  std::string text;
  std::string description;
  std::size_t line;
  std::size_t column;
};

// Positions derived by hand: an offending byte at index k is reported at
// the column of that character (capped at the text's end); end of text at
// the number of characters on the last line.
TEST(ReaderTest, SyntaxErrorsCarryDescriptionAndPosition) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"{}x", "trailing characters", 1, 3},
      {"1x", "trailing characters", 1, 2},
      {"{}\n\n x", "trailing characters", 3, 2},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1, ]", "trailing comma", 1, 5},
      // Columns count characters: "é" is two bytes, "€" three, one column each.
      {"[\"\xC3\xA9\"]x", "trailing characters", 1, 6},
      {"[\"\xE2\x82\xAC\xE2\x82\xAC\",]", "trailing comma", 1, 7},
      {"[\n\"\xC3\xA9\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string",
       2, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1}", "expected `,` or `]`", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\":1]", "expected `,` or `}`", 1, 7},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2}", "key must be a string", 1, 8},
      // The text ends inside a literal or a number: an unfinished value,
      // reported at the end.
      {"tru", "EOF while parsing a value", 1, 3},
      {"f", "EOF while parsing a value", 1, 1},
      {"[nul", "EOF while parsing a value", 1, 4},
      {"{\"a\":tr", "EOF while parsing a value", 1, 7},
      {"nulx", "expected ident", 1, 4},
      {"fals", "EOF while parsing a value", 1, 4},
      {"tx", "expected ident", 1, 2},
      {"]", "expected value", 1, 1},
      {"x", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"+1", "expected value", 1, 1},
      {"[\n  1,\n  x\n]", "expected value", 3, 3},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\uD800", "EOF while parsing a string", 1, 7},
      {"\"\\uD800\\", "EOF while parsing a string", 1, 8},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\U0041\"", "invalid escape", 1, 3},
      {"\"\\u12g4\"", "invalid escape", 1, 6},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uD800\\u00", "EOF while parsing a string", 1, 11},
      // Fewer than four bytes after `\u` before the end: the end of the
      // text, whatever those bytes are.
      {"\"\\u12\"", "EOF while parsing a string", 1, 6},
      {"\"\\uZ\"", "EOF while parsing a string", 1, 5},
      {"[\"\\u0\"]", "EOF while parsing a string", 1, 7},
      {"[\"\\u04\"]", "invalid escape", 1, 7},
      {"\"\\uD800\\u00\"", "EOF while parsing a string", 1, 12},
      // Invalid UTF-8 breaks the reader's precondition; it still fails cleanly.
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"a\xc3\"", "invalid unicode code point", 1, 3},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"00.5", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"[1.", "EOF while parsing a value", 1, 3},
      {"-12.5e-", "EOF while parsing a value", 1, 7},
      {"1ex", "invalid number", 1, 3},
      {"-x", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"[-]", "invalid number", 1, 3},
      {".5", "expected value", 1, 1},
      {"1e400", "number out of range", 1, 5},
      {"[-1e400]", "number out of range", 1, 7},
      {"1.7976931348623159e308", "number out of range", 1, 22},
      {"1e99999999999999999999", "number out of range", 1, 22},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description, c.description);
    EXPECT_EQ(result.error().line, c.line);
    EXPECT_EQ(result.error().column, c.column);
  }
}

TEST(ReaderTest, MessageJoinsDescriptionAndPosition) {
  auto result = parse("{}x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "trailing characters at line 1 column 3");
  auto spaces = parse("   ");
  ASSERT_FALSE(spaces.has_value());
  EXPECT_EQ(spaces.error().message(), "EOF while parsing a value at line 1 column 3");
}

struct NumberCase {
  std::string text;
  Value expected;
};

TEST(ReaderTest, NumbersKeepTheirKind) {
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  const std::vector<NumberCase> cases = {
      {"34", Value::unsigned_int(34)},
      {"34.0", Value::number(34.0)},
      {"-34", Value::signed_int(-34)},
      {"0", Value::unsigned_int(0)},
      {"18446744073709551615", Value::unsigned_int(kU64Max)},
      // 2^64 does not fit: it becomes the (exact) double 2^64.
      {"18446744073709551616", Value::number(18446744073709551616.0)},
      {"-9223372036854775808", Value::signed_int(kI64Min)},
      // One below the signed range: the nearest double is -2^63.
      {"-9223372036854775809", Value::number(-9223372036854775808.0)},
      {"123456789012345678901234567890", Value::number(1.2345678901234568e29)},
      {"1e2", Value::number(100.0)},
      {"1E+2", Value::number(100.0)},
      {"25e-3", Value::number(0.025)},
      {"0.30000000000000004", Value::number(0.30000000000000004)},
      {"-2.5", Value::number(-2.5)},
      {"5e-324", Value::number(std::numeric_limits<double>::denorm_min())},
      {"1.7976931348623157e308", Value::number(std::numeric_limits<double>::max())},
      {"0e999999", Value::number(0.0)},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse(c.text);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->kind(), c.expected.kind());
    EXPECT_EQ(*result, c.expected);
  }
  EXPECT_NE(*parse("34"), *parse("34.0"));
}

// Whitespace after a document changes nothing else. Numbers with a few
// dozen bytes after them take the reader's short scan, numbers near the end
// of the text its general one: padding moves a number from one to the other.
std::string padded(const std::string& text, std::size_t spaces = 40) {
  return text + std::string(spaces, ' ');
}

// `literal` reads as the standard library's correctly rounded conversion,
// bit for bit: as a document and through read_number_as_double, near the
// end of the text and far from it.
void expect_standard_double(const std::string& literal) {
  SCOPED_TRACE(literal);
  double expected = 0.0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), expected);
  ASSERT_EQ(ec, std::errc());
  ASSERT_EQ(end, literal.data() + literal.size());
  const auto bits = std::bit_cast<std::uint64_t>(expected);
  for (const std::string& text : {literal, padded(literal)}) {
    auto result = parse(text);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(result->is_double());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(result->as_double()), bits);
  }
  for (const std::string& text : {"[" + literal + ",", padded("[" + literal + ",")}) {
    std::size_t at = 1;
    double value = 0.0;
    ASSERT_TRUE(read_number_as_double(text, at, value));
    ASSERT_EQ(at, literal.size() + 1);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(value), bits);
  }
}

// Random decimal literals of every length read as the standard library's
// correctly rounded conversion does.
TEST(ReaderTest, DecimalsMatchStandardConversion) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 100000; ++i) {
    std::string digits = std::to_string(rng() >> (rng() % 64));
    std::size_t point = rng() % (digits.size() + 1);
    std::string text = (rng() % 2 ? "-" : "") + digits.substr(0, point);
    if (point == 0) text += "0";
    text += "." + digits.substr(point);
    if (point == digits.size() || rng() % 2) text += "0";
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
    expect_standard_double(text);
    if (HasFatalFailure()) return;
  }
}

// The shortest text of a double (what the canonical writer and the
// fixture hold, e.g. 99.28999999999999) reads back as that double.
TEST(ReaderTest, ShortestFormsReadBackExactly) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> prices(79.0, 114.0);
  for (int i = 0; i < 100000; ++i) {
    double d = 0.0;
    switch (i % 3) {
      case 0:
        d = prices(rng);
        break;
      case 1:
        d = prices(rng) * std::pow(10.0, static_cast<double>(rng() % 40) - 20.0);
        break;
      default:
        do {
          d = std::bit_cast<double>(rng());
        } while (!std::isfinite(d));
        break;
    }
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    ASSERT_EQ(ec, std::errc());
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    expect_standard_double(text);
    if (HasFatalFailure()) return;
    auto result = parse(padded(text));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(result->as_double()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

// Decimals exactly halfway between two doubles (they round to the even
// one) and one unit of their last digit to either side, with 16 to 20
// digits. The midpoint of x = M × 2^E and the next double is
// (2M + 1) × 2^(E - 1), written out exactly with integer arithmetic.
TEST(ReaderTest, HalfwayDecimalsRoundToEven) {
  using U128 = unsigned __int128;
  const auto decimal = [](U128 v) {
    std::string text;
    do {
      text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return text;
  };
  // K / 10^places as a decimal literal (places >= 1).
  const auto with_point = [&](U128 k, int places) {
    std::string text = decimal(k);
    if (text.size() <= static_cast<std::size_t>(places))
      text.insert(0, static_cast<std::size_t>(places) + 1 - text.size(), '0');
    text.insert(text.size() - static_cast<std::size_t>(places), ".");
    return text;
  };
  for (const char* literal :
       {"9007199254740993.0", "9007199254740995.0", "4503599627370496.5", "4503599627370497.5",
        "2251799813685248.25", "2251799813685248.75", "1125899906842624.125", "18014398509481986.0",
        "99.28999999999999", "99.88999999999999"}) {
    expect_standard_double(literal);
  }
  std::mt19937_64 rng(53);
  for (int i = 0; i < 20000; ++i) {
    const U128 m = (std::uint64_t{1} << 52) | (rng() >> 12);
    const int e = static_cast<int>(rng() % 15) - 3;  // x in [2^49, 2^65)
    const U128 odd = 2 * m + 1;
    std::vector<std::pair<U128, int>> forms;  // value K / 10^places
    if (e >= 1) {
      const U128 n = odd << (e - 1);
      forms = {{n * 10, 1}, {n * 100, 2}};
    } else {
      U128 k = odd;
      for (int j = 0; j < 1 - e; ++j) k *= 5;
      forms = {{k, 1 - e}};
    }
    for (const auto& [k, places] : forms) {
      for (const U128 near : {k, k - 1, k + 1}) {
        expect_standard_double(with_point(near, places));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Far from the end and near it, every literal, malformed ones included,
// gives the same value or the same error at the same position. Padding
// lengths around the short scan's reach cover its boundary.
TEST(ReaderTest, NumberScansAgreeFarFromAndNearTheEnd) {
  std::mt19937_64 rng(2024);
  const auto digits = [&rng](std::size_t count, bool leading_zero) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k)
      text += static_cast<char>('0' + (k == 0 && !leading_zero ? 1 + rng() % 9 : rng() % 10));
    return text;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string literal = rng() % 4 == 0 ? "-" : "";
    switch (rng() % 6) {
      case 0:
        literal += "0";
        break;
      case 1:
        literal += digits(2 + rng() % 3, true);  // may hold a leading zero
        break;
      case 2:
        break;  // no integer digits
      default:
        literal += digits(1 + rng() % 22, false);
        break;
    }
    if (rng() % 4 != 0) literal += "." + digits(rng() % 23, true);
    if (rng() % 4 == 0) {
      literal += rng() % 2 ? "e" : "E";
      if (rng() % 2) literal += rng() % 2 ? "+" : "-";
      literal += digits(rng() % 5, true);
    }
    if (rng() % 8 == 0) {
      static constexpr char kStray[] = "-+.eEx0 ";
      literal.insert(rng() % (literal.size() + 1), 1, kStray[rng() % (sizeof kStray - 1)]);
    }
    SCOPED_TRACE(literal);
    const std::string document = "[" + literal + "]";
    const auto near = parse(document);
    for (const std::size_t spaces : {8u, 16u, 24u, 28u, 29u, 30u, 31u, 32u, 33u, 40u}) {
      const auto far = parse(padded(document, spaces));
      ASSERT_EQ(far.has_value(), near.has_value());
      if (!near) {
        ASSERT_EQ(far.error().message(), near.error().message());
        continue;
      }
      ASSERT_EQ(far->kind(), near->kind());
      ASSERT_EQ(canonical_json::to_text(*far), canonical_json::to_text(*near));
    }
    const std::string member = "[" + literal + ",";
    std::size_t near_at = 1;
    double near_value = 0.0;
    const bool near_read = read_number_as_double(member, near_at, near_value);
    for (const std::size_t spaces : {24u, 29u, 30u, 31u, 40u}) {
      std::size_t far_at = 1;
      double far_value = 0.0;
      ASSERT_EQ(read_number_as_double(padded(member, spaces), far_at, far_value), near_read);
      if (!near_read) continue;
      ASSERT_EQ(far_at, near_at);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(far_value), std::bit_cast<std::uint64_t>(near_value));
    }
  }
}

TEST(ReaderTest, NegativeZeroAndUnderflowGiveSignedZeroDoubles) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-0", true},
      {"-0.0", true},
      {"-1e-400", true},
      {"1e-400", false},
      {"2e-324", false},
      {"-2e-324", true},
      {"1e-99999999999999999999", false},
  };
  for (const auto& [text, negative] : cases) {
    SCOPED_TRACE(text);
    auto result = parse(text);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(result->is_double());
    EXPECT_EQ(result->as_double(), 0.0);
    EXPECT_EQ(std::signbit(result->as_double()), negative);
  }
}

TEST(ReaderTest, StringsDecodeEscapesAndPairs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {"\"caf\xc3\xa9 \x7f\"", "caf\xc3\xa9 \x7f"},
      {R"("a\nb" )", "a\nb"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto result = parse(text);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(result->is_string());
    EXPECT_EQ(result->as_string(), expected);
  }
}

TEST(ReaderTest, DuplicateKeysKeepTheLastOccurrence) {
  auto result = parse(R"({"a":1,"b":{"x":true,"x":false},"a":[2]})");
  ASSERT_TRUE(result.has_value());
  Object inner;
  inner.emplace("x", Value(false));
  Object expected;
  expected.emplace("a", Value(Array{Value::unsigned_int(2)}));
  expected.emplace("b", Value(std::move(inner)));
  EXPECT_EQ(*result, Value(std::move(expected)));
}

// Asked to, the builder refuses a repeated name in the same object, naming
// it (as canonical JSON text) just past its second occurrence; the same name
// in different objects is no repetition.
TEST(ReaderTest, DuplicateKeysRefusedOnRequest) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"a":1})", "duplicate member \"a\" at line 1 column 10"},
      {R"({"a":1,"b":{"x":true,"x":false}})", "duplicate member \"x\" at line 1 column 24"},
      {"{\n  \"ok\": false,\n  \"ok\": true\n}", "duplicate member \"ok\" at line 3 column 6"},
      {R"({"\u006fk":1,"ok":2})", "duplicate member \"ok\" at line 1 column 17"},
      {"{\"a\\n\":1,\"a\\n\":2}", "duplicate member \"a\\n\" at line 1 column 14"},
      {R"([{"a":1},{"a":2}])", ""},
      {R"({"a":{"a":{"a":1}},"b":[{"a":1,"b":2}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto refused = parse(c.text, DuplicateKeys::kRefuse);
    auto last_wins = parse(c.text);
    ASSERT_TRUE(last_wins.has_value());
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(refused.has_value()) << refused.error().message();
      EXPECT_EQ(*refused, *last_wins);
    } else {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), c.error);
    }
  }
  EXPECT_EQ(*parse(R"({"a":1,"a":2})", DuplicateKeys::kLastWins), *parse(R"({"a":2})"));
}

TEST(ReaderTest, WhitespaceAroundTokensIsAccepted) {
  auto result = parse(" \t\r\n{ \"a\" : [ 1 , null , true ] , \"b\" : { } }\n ");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Object expected;
  expected.emplace("a", Value(Array{Value::unsigned_int(1), Value(), Value(true)}));
  expected.emplace("b", Value(Object{}));
  EXPECT_EQ(*result, Value(std::move(expected)));
}

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ReaderTest, NestingLimitIs128) {
  EXPECT_TRUE(parse(nested(128, '[', ']')).has_value());
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += "[]" + std::string(127, '}');
  EXPECT_TRUE(parse(objects).has_value());

  // The opening bracket of level 129 is the offending byte (index 128).
  for (const std::string& text : {nested(129, '[', ']'), std::string(129, '['),
                                  std::string(100'000, '['), "{\"k\":" + objects + "}"}) {
    SCOPED_TRACE(text.substr(0, 12));
    auto result = parse(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description, "recursion limit exceeded");
    EXPECT_EQ(result.error().line, 1u);
  }
  EXPECT_EQ(parse(std::string(100'000, '[')).error().column, 129u);
}

// Records the events of a document as text, and refuses one chosen event.
class Recorder : public EventHandler {
 public:
  std::string log;
  std::string refuse_key;

  std::optional<std::string> on_null() override { return add("null"); }
  std::optional<std::string> on_bool(bool b) override { return add(b ? "true" : "false"); }
  std::optional<std::string> on_unsigned(std::uint64_t u) override {
    return add("u" + std::to_string(u));
  }
  std::optional<std::string> on_signed(std::int64_t i) override {
    return add("i" + std::to_string(i));
  }
  std::optional<std::string> on_double(double d) override { return add("d" + std::to_string(d)); }
  std::optional<std::string> on_string(std::string_view s) override {
    return add("s:" + std::string(s));
  }
  std::optional<std::string> on_begin_array() override { return add("["); }
  std::optional<std::string> on_end_array() override { return add("]"); }
  std::optional<std::string> on_begin_object() override { return add("{"); }
  std::optional<std::string> on_key(std::string_view key) override {
    if (key == refuse_key) return "duplicate field `" + std::string(key) + "`";
    return add("k:" + std::string(key));
  }
  std::optional<std::string> on_end_object() override { return add("}"); }

 private:
  std::optional<std::string> add(const std::string& event) {
    log += event + " ";
    return std::nullopt;
  }
};

TEST(EventReaderTest, SeesEveryMemberInTextOrder) {
  Recorder recorder;
  auto result = read_events(R"([{"open":1,"open":-2,"t":null},[],2.5,"x\n",true])", recorder);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(recorder.log, "[ { k:open u1 k:open i-2 k:t null } [ ] d2.500000 s:x\n true ] ");
}

TEST(EventReaderTest, HandlerRefusalIsReportedJustPastTheToken) {
  Recorder recorder;
  recorder.refuse_key = "open";
  // The key "open" ends with its closing quote at byte 17 of line 2.
  auto result = read_events("[\n {\"high\":1, \"open\":2}]", recorder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "duplicate field `open` at line 2 column 18");
  EXPECT_EQ(recorder.log, "[ { k:high u1 ");
}

TEST(EventReaderTest, SyntaxErrorsStopAfterTheEventsBeforeThem) {
  Recorder recorder;
  auto result = read_events("[1,2,]", recorder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "trailing comma at line 1 column 6");
  EXPECT_EQ(recorder.log, "[ u1 u2 ");
}

TEST(Utf8Test, AcceptsWellFormedAndRejectsTheRest) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\x7f", true},
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\x80", false},              // stray continuation
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"abc\xc3", false},           // truncated at the end
      {"abcdefgh\xe2\x82", false},  // truncated after the ASCII fast path
      {"\xe2\x28\xa1", false},      // bad continuation
  };
  for (const auto& [bytes, valid] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(is_valid_utf8(bytes), valid);
  }
}

// The check reads whole words at a time; it must stop exactly at the end of
// its input. Each text sits in a heap block of exactly its size, so the
// sanitizer build sees any read past it (a multiple of 32 ASCII bytes once
// read one byte too far).
TEST(Utf8Test, ReadsNothingPastTheEnd) {
  for (std::size_t size = 0; size <= 100; ++size) {
    for (const char last : {'a', '\xc3'}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, last " << int(last));
      const auto block = std::make_unique<char[]>(size);
      for (std::size_t k = 0; k < size; ++k) block[k] = k + 1 == size ? last : 'a';
      EXPECT_EQ(is_valid_utf8(std::string_view(block.get(), size)), size == 0 || last == 'a');
    }
  }
}

}  // namespace
}  // namespace canonical_json
