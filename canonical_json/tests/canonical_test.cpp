/*
 * Checks the canonical JSON writer byte for byte, then the equality and lookup rules of Value.
 * Fixed tables pin the text of doubles, integers, strings and containers, while larger sweeps
 * compare the writer with independent references: std::to_chars for digits and a simple escaping
 * loop for strings. A seeded generator then feeds random trees through to_text, parse and to_text
 * again, so writer and reader must agree with each other. The last tests cover structural equality
 * and the addresses returned by find and pointer.
 */
#include "canonical_json/canonical.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "canonical_json/reader.h"

namespace canonical_json {
namespace {

// One row of a table: a double and the exact text expected for it. The canonical and the plain
// number tests share it, though they expect different texts for the same value.
struct DoubleCase {
  double value;
  std::string text;
};

TEST(CanonicalTest, DoublesUseShortestDigitsAndTheirLayout) {
  // Rows sit on both sides of each layout switch: 1e15 is written out with ".0" but 1e16 takes an
  // exponent, and 0.00001 stays plain while 0.000001 becomes "1e-6".
  const std::vector<DoubleCase> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {0.001, "0.001"},
      {100.0, "100.0"},
      {10000.0, "10000.0"},
      {99.28999999999999, "99.28999999999999"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1.23e20, "1.23e+20"},
      {1e100, "1e+100"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const DoubleCase& c : cases) {
    // All rows share one EXPECT line, so the trace is what names the failing row.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_text(Value::number(c.value)), c.text);
  }
}

// The layout rules applied to the standard library's shortest digits: an
// independent source for the digits the writer must choose.
std::string reference_text(double d) {
  std::string out;
  // signbit also catches -0.0, which a test for d < 0 would miss. From here on d is a magnitude
  // and the sign is already in out.
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  if (d == 0.0) return out + "0.0";
  char buffer[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double. 123.456 becomes "1.23456e+02".
  auto end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific).ptr;
  std::string scientific(buffer, end);
  std::size_t e_at = scientific.find('e');
  // Splits the text into bare digits and a decimal exponent: "1.23456e+02" gives digits "123456",
  // e = 2 and n = 6. A single digit, as in "1e+16", has no point to erase.
  std::string digits = scientific.substr(0, e_at);
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  int e = std::stoi(scientific.substr(e_at + 1));
  auto n = static_cast<int>(digits.size());
  // Exponents from -5 to 15 are laid out without 'e'. 0.00001 has e = -5, so four zeros go between
  // "0." and the 1.
  if (e >= -5 && e <= 15) {
    if (e < 0) return out + "0." + std::string(-e - 1, '0') + digits;
    // The digits end at or before the units place, so zeros fill the gap: 100.0 has digits "1" and
    // e = 2, giving "1" + "00" + ".0".
    if (n <= e + 1) return out + digits + std::string(e + 1 - n, '0') + ".0";
    // Here n > e + 1, so the point falls inside the digits: "123456" with e = 2 splits into "123"
    // and "456".
    return out + digits.substr(0, e + 1) + "." + digits.substr(e + 1);
  }
  out += digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  // Going through an int drops the zero padding of to_chars, so "1.5e-07" comes out as "1.5e-7". A
  // positive exponent keeps its '+'.
  return out + (e < 0 ? "e-" : "e+") + std::to_string(std::abs(e));
}

TEST(CanonicalTest, DoublesMatchStandardShortestDigits) {
  std::vector<double> values;
  // Subnormals, the smallest normals, powers of two (uneven neighbours) and
  // the largest doubles.
  for (std::uint64_t bits = 1; bits < 3000; ++bits) values.push_back(std::bit_cast<double>(bits));
  // Biased exponents 1 to 2046 are the normal doubles; 2047 would be infinity or NaN. Fraction 0
  // is the power of two itself, and all ones is the last double before the next power.
  for (std::uint64_t biased = 1; biased < 2047; ++biased) {
    for (std::uint64_t fraction : {0ULL, 1ULL, 2ULL, (1ULL << 52) - 1}) {
      values.push_back(std::bit_cast<double>((biased << 52) | fraction));
    }
  }
  // Powers of ten and their direct neighbours are where the digit count and the exponent change. A
  // rounding error in pow does no harm, since both texts are made from the same resulting double.
  for (int k = -323; k <= 308; ++k) {
    double p = std::pow(10.0, k);
    values.push_back(p);
    values.push_back(std::nextafter(p, 0.0));
    values.push_back(std::nextafter(p, std::numeric_limits<double>::max()));
  }
  for (int i = 0; i < 10000; ++i) values.push_back(i / 100.0);
  // A fixed seed makes the engine repeat the same sequence, so a mismatch can be reproduced.
  std::mt19937_64 rng(7);
  while (values.size() < 400000) {
    double d = std::bit_cast<double>(rng());
    // reference_text needs finite input: "inf" has no 'e', so stoi would be handed the word itself
    // and throw. Random bits also bring in negative values, which the sweeps above lack.
    if (std::isfinite(d)) values.push_back(d);
  }
  int mismatches = 0;
  for (double d : values) {
    std::string text;
    append_double(text, d);
    // The left side of && runs first, so every mismatch is counted but only the first ten are
    // printed. The hex form shows the exact double.
    if (text != reference_text(d) && ++mismatches <= 10) {
      ADD_FAILURE() << std::hexfloat << d << ": " << text << " vs " << reference_text(d);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CanonicalTest, IntegersAndLiterals) {
  EXPECT_EQ(to_text(Value::unsigned_int(1)), "1");
  EXPECT_EQ(to_text(Value::unsigned_int(0)), "0");
  EXPECT_EQ(to_text(Value::unsigned_int(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(to_text(Value::signed_int(-34)), "-34");
  // The magnitude of this value, 2^63, does not fit in int64_t, so a writer that simply negates it
  // would overflow.
  EXPECT_EQ(to_text(Value::signed_int(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(to_text(Value()), "null");
  EXPECT_EQ(to_text(Value(true)), "true");
  EXPECT_EQ(to_text(Value(false)), "false");
  // Value::number turns NaN and infinities into a null Value, so the writer sees an ordinary null
  // here.
  EXPECT_EQ(to_text(Value::number(std::nan(""))), "null");
  EXPECT_EQ(to_text(Value::number(-std::numeric_limits<double>::infinity())), "null");
}

TEST(CanonicalTest, StringsEscapeBytewise) {
  // The two UTF-8 bytes of the accented letter pass through unchanged; only the line feed and the
  // tab are escaped.
  EXPECT_EQ(to_text(Value("line\n\ttab caf\xc3\xa9")), "\"line\\n\\ttab caf\xc3\xa9\"");
  // Slash and 0x7f stay raw, while the quote and the backslash each gain a backslash.
  EXPECT_EQ(to_text(Value("q\"b\\s/d\x7f")), "\"q\\\"b\\\\s/d\x7f\"");
  for (int b = 0; b < 0x20; ++b) {
    SCOPED_TRACE(b);
    std::string expected;
    switch (b) {
      case 0x08:
        expected = "\\b";
        break;
      case 0x09:
        expected = "\\t";
        break;
      case 0x0A:
        expected = "\\n";
        break;
      case 0x0C:
        expected = "\\f";
        break;
      case 0x0D:
        expected = "\\r";
        break;
      default: {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", b);
        expected = buffer;
      }
    }
    // The count-and-char constructor is needed for b = 0, which would end a C string and leave the
    // value empty.
    EXPECT_EQ(to_text(Value(std::string(1, static_cast<char>(b)))), "\"" + expected + "\"");
  }
  EXPECT_EQ(to_text(Value("\x1b")), "\"\\u001b\"");
}

// Long texts, as a response carries when it holds a document as a string:
// runs of control characters and quotes, and every byte value, well past
// any block the writer works in, against a byte-at-a-time escaper.
TEST(CanonicalTest, LongStringsEscapeLikeShortOnes) {
  // The loop variable is unsigned so that bytes from 0x80 up do not compare as negative, and thus
  // below 0x20, where char is signed.
  auto escape = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char b : s) {
      char buffer[8];
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\b') {
        out += "\\b";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\f') {
        out += "\\f";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b < 0x20) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", b);
        out += buffer;
      } else {
        out += static_cast<char>(b);
      }
    }
    return out + "\"";
  };
  std::string every_byte;
  for (int round = 0; round < 40; ++round)
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // The inputs mix dense escapes, an escape right after a long plain run, and three control bytes
  // that begin at offset 4095 and so cross offset 4096.
  const std::string inputs[] = {std::string(10000, '\x01'), std::string(9000, '"'),
                                std::string(5000, 'a') + "\n", every_byte,
                                std::string(4095, 'x') + std::string(3, '\x1f') + "\"z"};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    EXPECT_EQ(to_text(Value(input)), escape(input));
    std::string appended = "[1,";
    append_string(appended, input);
    EXPECT_EQ(appended, "[1," + escape(input));
  }
}

// Members given as texts come out as the object of their values would: in
// key order, a repeated key taking its later text, keys escaped.
TEST(CanonicalTest, ObjectsFromMemberTextsMatchTheirValues) {
  // This is already finished JSON text; append_object has to place it as it stands, not quote it
  // as a string.
  const std::string nested = to_text(Value(Object{{"z", Value(Array{Value::number(1.5)})}}));
  std::string out = "[";
  // Keys are given out of order and "b" twice. The result must run "", A, a"q, b, then the
  // non-ASCII key, with b holding "later".
  append_object(out, {{"b", "1"},
                      {"\xc3\xa9", "true"},
                      {"a\"q", nested},
                      {"b", "\"later\""},
                      {"", "null"},
                      {"A", "{}"}});
  Object expected;
  expected.emplace("b", Value("later"));
  expected.emplace("\xc3\xa9", Value(true));
  expected.emplace("a\"q", Value(Object{{"z", Value(Array{Value::number(1.5)})}}));
  expected.emplace("", Value());
  expected.emplace("A", Value(Object{}));
  // The leading bracket shows that append_object adds to the text already in out.
  EXPECT_EQ(out, "[" + to_text(Value(expected)));
  std::string empty;
  append_object(empty, {});
  EXPECT_EQ(empty, "{}");
}

TEST(CanonicalTest, ContainersSortKeysByBytesWithoutWhitespace) {
  Object object;
  object.emplace("b", Value::unsigned_int(1));
  object.emplace("a", Value(Array{Value(), Value::number(2.0), Value(Array{})}));
  object.emplace("A", Value(Object{}));
  object.emplace("ab", Value("x"));
  object.emplace("\xc3\xa9", Value(true));  // sorts after every ASCII key
  object.emplace("", Value(false));
  // "a" comes before "ab" because a prefix sorts first, and the empty key precedes everything. The
  // order of the emplace calls above has no effect.
  EXPECT_EQ(to_text(Value(std::move(object))),
            "{\"\":false,\"A\":{},\"a\":[null,2.0,[]],\"ab\":\"x\",\"b\":1,\"\xc3\xa9\":true}");
  EXPECT_EQ(to_text(Value(Array{})), "[]");
  EXPECT_EQ(to_text(Value(Object{})), "{}");
}

TEST(CanonicalTest, AppendAddsToExistingText) {
  std::string out = "prefix:";
  // Three appenders write to one string in turn. None clears it or adds a separator, hence "[7]"
  // directly followed by "0.5".
  append(out, Value(Array{Value::unsigned_int(7)}));
  append_double(out, 0.5);
  append_string(out, "a\"");
  EXPECT_EQ(out, "prefix:[7]0.5\"a\\\"\"");
}

TEST(CanonicalTest, ShortestPlainWritesNoExponent) {
  // Unlike the canonical form, whole numbers carry no ".0" here and large or small ones are padded
  // with zeros. -0x1p60 is exactly -1152921504606846976, but its shortest digits stop at ...6847
  // and three zeros follow.
  const std::vector<DoubleCase> cases = {
      {2.0, "2"},
      {1.5, "1.5"},
      {0.025, "0.025"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e17, "123456789012345680"},
      // Zeros after the shortest digits, not the exact integer 99999999999999991611392.
      {1e23, "100000000000000000000000"},
      {-0x1p60, "-1152921504606847000"},
      {123.456, "123.456"},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shortest_plain(c.value), c.text);
  }
  // The 5 stands in the 324th decimal place, so 323 zeros come before it.
  EXPECT_EQ(shortest_plain(5e-324), "0." + std::string(323, '0') + "5");
}

// Generates values of every kind, including awkward doubles and strings
// holding control bytes, quotes and multi-byte characters.
class ValueGenerator {
 public:
  explicit ValueGenerator(std::uint32_t seed) : rng_(seed) {}

  Value make(int depth) {
    // Picks 7 and 8 are the containers. At depth 0 the modulus drops to 7, leaving only scalars,
    // and this ends the recursion.
    int pick = static_cast<int>(rng_() % (depth > 0 ? 9 : 7));
    switch (pick) {
      case 0:
        return Value();
      case 1:
        return Value(rng_() % 2 == 0);
      case 2:
        return Value::unsigned_int(wide());
      case 3:
        // The shift gives 0 to 2^63 - 1, so the result runs from -1 down to the int64_t minimum
        // without overflow. It is never non-negative, a case that would be held as unsigned.
        return Value::signed_int(-static_cast<std::int64_t>(wide() >> 1) - 1);
      case 4:
        return Value::number(any_double());
      case 5:
        // Eighths from -125 to 125 are exact in binary and often whole, which exercises the ".0"
        // layout that random bit patterns rarely reach.
        return Value::number(static_cast<double>(static_cast<int>(rng_() % 2001) - 1000) / 8);
      case 6:
        return Value(text());
      case 7: {
        Array array;
        for (std::uint32_t n = rng_() % 5; n > 0; --n) array.push_back(make(depth - 1));
        return Value(std::move(array));
      }
      default: {
        Object object;
        // text() may repeat a key, and insert_or_assign then keeps the later value, so the object
        // can end up with fewer than n members.
        for (std::uint32_t n = rng_() % 5; n > 0; --n)
          object.insert_or_assign(text(), make(depth - 1));
        return Value(std::move(object));
      }
    }
  }

 private:
  std::uint64_t wide() { return (static_cast<std::uint64_t>(rng_()) << 32) | rng_(); }

  double any_double() {
    double d;
    // Draws again until the value is finite, because Value::number would turn anything else into
    // null.
    do {
      d = std::bit_cast<double>(wide());
    } while (!std::isfinite(d));
    return d;
  }

  std::string text() {
    // Multi-byte characters are kept as whole pieces, so any joining of pieces is still valid
    // UTF-8.
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    "\n",
                                                    "\x01",
                                                    "\x1f",
                                                    "\x7f",
                                                    " ",
                                                    "\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9f\x98\x80"};
    std::string s;
    for (std::uint32_t n = rng_() % 6; n > 0; --n) s += pieces[rng_() % pieces.size()];
    return s;
  }

  // Each draw advances this state, so a generated value depends on the seed and on every call made
  // before it.
  std::mt19937 rng_;
};

TEST(CanonicalTest, ParseOfCanonicalTextRoundTrips) {
  ValueGenerator generator(20260622);
  for (int i = 0; i < 2000; ++i) {
    Value value = generator.make(4);
    std::string text = to_text(value);
    SCOPED_TRACE(text);
    auto back = parse(text);
    // ASSERT leaves the test on a parse failure, so back is not dereferenced without a value.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, value);
    // Byte identity also pins the sign of zero, which equality ignores.
    EXPECT_EQ(to_text(*back), text);
  }
}

TEST(ValueTest, EqualityIsStructuralAndKindSensitive) {
  EXPECT_NE(Value::unsigned_int(34), Value::number(34.0));
  EXPECT_NE(Value::unsigned_int(0), Value::number(0.0));
  EXPECT_EQ(Value::number(-0.0), Value::number(0.0));
  // Non-negative signed input is held as unsigned.
  EXPECT_TRUE(Value::signed_int(5).is_unsigned());
  EXPECT_EQ(Value::signed_int(5), Value::unsigned_int(5));
  EXPECT_NE(Value::signed_int(-5), Value::number(-5.0));
  EXPECT_NE(Value("1"), Value::unsigned_int(1));
  EXPECT_NE(Value(), Value(false));
  EXPECT_NE(Value(Array{Value()}), Value(Array{}));
  EXPECT_NE(Value(Array{Value(), Value(true)}), Value(Array{Value(true), Value()}));

  Object left;
  left.emplace("x", Value::unsigned_int(1));
  left.emplace("y", Value("v"));
  Object right;
  right.emplace("y", Value("v"));
  right.emplace("x", Value::unsigned_int(1));
  EXPECT_EQ(Value(left), Value(right));
  // Only the kind of one member changes, from unsigned 1 to double 1.0, and that alone makes the
  // objects differ.
  right.insert_or_assign("x", Value::number(1.0));
  EXPECT_NE(Value(left), Value(right));
  right.erase("x");
  EXPECT_NE(Value(left), Value(right));
}

TEST(ValueTest, FindAndPointerNameMembersAndElements) {
  auto parsed = parse(R"({"a":{"b":[10,{"c":"deep"}]},"m~n":1,"s/t":2,"":3,"arr":[0]})");
  ASSERT_TRUE(parsed.has_value());
  const Value& root = *parsed;
  // Results are compared as addresses: lookups return pointers into the tree held by parsed, which
  // must stay alive and unchanged throughout this test.
  EXPECT_EQ(root.pointer(""), &root);
  ASSERT_NE(root.find("a"), nullptr);
  EXPECT_EQ(root.find("missing"), nullptr);
  EXPECT_EQ(Value(Array{}).find("a"), nullptr);

  struct Case {
    std::string pointer;
    const Value* expected;
  };
  const Value* b = root.find("a")->find("b");
  // "/" holds one empty token after the slash, so it names the member with the empty key, whereas
  // the empty pointer names the root.
  const std::vector<Case> cases = {
      {"/a/b/0", &b->as_array()[0]},
      {"/a/b/1/c", b->as_array()[1].find("c")},
      {"/m~0n", root.find("m~n")},
      {"/s~1t", root.find("s/t")},
      {"/", root.find("")},
      {"/a/b/2", nullptr},   // past the end
      {"/a/b/-", nullptr},   // the "append" index names nothing
      {"/a/b/01", nullptr},  // leading zero
      {"/a/b/x", nullptr},
      {"/arr/0/x", nullptr},  // into a scalar
      {"/a/missing", nullptr},
      {"/m~2n", nullptr},  // bad escape
      {"/m~", nullptr},
      {"a", nullptr},  // no leading slash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(root.pointer(c.pointer), c.expected);
  }
  // The table took its expected addresses from find and as_array, so this checks the content at
  // the end of one path as well.
  EXPECT_EQ(root.pointer("/a/b/1/c")->as_string(), "deep");
}

}  // namespace
}  // namespace canonical_json
