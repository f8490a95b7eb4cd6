#include "canonical_json/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace canonical_json {

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes that end the fast scan of string content: the closing quote, an
// escape, control bytes and the lead of a multi-byte sequence.
constexpr std::array<bool, 256> kStringSpecial = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = true;
  for (int b = 0x80; b < 0x100; ++b) table[b] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char b0 = s[i];
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 < 0xC2) {
    return 0;
  } else if (b0 < 0xE0) {
    need = 1;
  } else if (b0 < 0xF0) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 < 0xF5) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n - i <= need) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return need + 1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ParseError make_error(std::string_view text, std::string description, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The column counts characters, not bytes: continuation bytes of a
  // multi-byte UTF-8 character add nothing.
  std::size_t column = 0;
  for (std::size_t i = line_start; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return ParseError{std::move(description), line, column};
}

// ---- Numbers: one scan of the literal, then the cheapest exact conversion.

// Digits a decimal mantissa of the short forms may have: 10^19 - 1 < 2^64.
constexpr int kMantissaDigits = 19;

using U128 = unsigned __int128;

// What the conversions need of a number literal, read in one pass.
struct NumberLiteral {
  std::size_t end = 0;  // past the literal; for a malformed one, the offending byte
  bool negative = false;
  bool integral = true;         // neither fraction nor exponent
  bool fits = true;             // the integer part fits in 64 bits
  std::uint64_t magnitude = 0;  // the integer part, when it fits
  // The decimal form: `digits` digits written (all of them when there are at
  // most 19); the value is then mantissa × 10^exponent.
  std::uint64_t mantissa = 0;
  int exponent = 0;
  int digits = 0;
};

// Words hold text bytes in reading order from the lowest byte up: the digit
// scans below assume the little-endian hosts this program is built for.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kZeroDigits = 0x3030303030303030ULL;  // "00000000"

std::uint64_t load_word(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The value of eight digit values (0 to 9, one per byte, the first digit in
// the lowest byte), combined pairwise in one word.
std::uint64_t combine_digits(std::uint64_t v) {
  v = v * 10 + (v >> 8);  // each even byte: two digits
  v = ((v & 0x000000FF000000FFULL) * (100 + (1'000'000ULL << 32)) +
       ((v >> 16) & 0x000000FF000000FFULL) * (1 + (10'000ULL << 32))) >>
      32;
  return v & 0xFFFFFFFFULL;
}

// The value of the eight decimal digits at p.
std::uint64_t eight_digits(const char* p) { return combine_digits(load_word(p) - kZeroDigits); }

// The top bit of every byte of `word` that is not a decimal digit. A byte b
// below 0x80 is a digit when b + 0x50 reaches 0x80 and b + 0x46 does not;
// no sum carries into the next byte.
std::uint64_t non_digits(std::uint64_t word) {
  const std::uint64_t low = word & 0x7F7F7F7F7F7F7F7FULL;
  return (~(low + 0x5050505050505050ULL) | (low + 0x4646464646464646ULL) | word) &
         0x8080808080808080ULL;
}

// How many bytes of `word` are decimal digits before the first one that is
// not: 0 to 8.
int leading_digits(std::uint64_t word) {
  return std::countr_zero(non_digits(word)) / 8;  // 8 when every byte is a digit
}

// The value of the first `count` bytes of `word`, all digits (0 for none).
// Subtracting '0' from every byte borrows only upwards and only out of
// bytes that are no digits, so the digits' values are exact; moved to the
// top of the word they have zeros below. Each shift is split in two so that
// neither reaches 64 bits. REQUIRES: 0 <= count <= 8.
std::uint64_t leading_value(std::uint64_t word, int count) {
  const int half_shift = 32 - 4 * count;
  return combine_digits(((word - kZeroDigits) << half_shift) << half_shift);
}

// 10^k for a run of k <= 8 digits.
constexpr std::uint64_t kScale[] = {1,       10,        100,        1000,       10'000,
                                    100'000, 1'000'000, 10'000'000, 100'000'000};

// acc × 10^(to - from) + the value of the digits s[from, to).
// REQUIRES: to <= n; the result has at most 19 digits (so it cannot overflow).
std::uint64_t digits_value(const char* s, std::size_t n, std::size_t from, std::size_t to,
                           std::uint64_t acc) {
  for (; to - from >= 8; from += 8) acc = acc * 100'000'000 + eight_digits(s + from);
  const std::size_t rest = to - from;
  if (rest != 0 && n - from >= 8) {
    const int count = static_cast<int>(rest);
    return acc * kScale[count] + leading_value(load_word(s + from), count);
  }
  for (; from < to; ++from) acc = acc * 10 + static_cast<std::uint64_t>(s[from] - '0');
  return acc;
}

// Index of the first byte at or after i that is not a decimal digit, or n.
std::size_t skip_digits(const char* s, std::size_t n, std::size_t i) {
  for (; n - i >= 8; i += 8) {
    const int count = leading_digits(load_word(s + i));
    if (count < 8) return i + static_cast<std::size_t>(count);
  }
  while (i < n && is_digit(s[i])) ++i;
  return i;
}

// Bytes scan_short_number may read from the start of a literal.
constexpr std::size_t kShortNumberReach = 32;

// The literal as documents usually write it, -?(0|[1-9][0-9]{0,6})(.[0-9]+)?
// with at most 19 digits, read a word at a time: the first eight bytes with
// the point taken out, then as many as two more words of fraction. False for
// anything else (exponent, long integer part, malformed), `out` untouched:
// the general scan decides. REQUIRES: n - i >= kShortNumberReach.
[[gnu::always_inline]] inline bool scan_short_number(const char* s, std::size_t i,
                                                     NumberLiteral& out) {
  const bool negative = s[i] == '-';
  if (negative) ++i;
  const std::uint64_t word = load_word(s + i);
  const std::uint64_t stops = non_digits(word);
  const int whole = std::countr_zero(stops) / 8;
  // One to seven digits, no leading zero.
  if (static_cast<unsigned>(whole - 1) >= 7 || (whole > 1 && s[i] == '0')) return false;
  std::uint64_t mantissa;
  int digits;
  std::size_t end;
  if (s[i + static_cast<std::size_t>(whole)] != '.') {
    mantissa = leading_value(word, whole);
    digits = whole;
    end = i + static_cast<std::size_t>(whole);
  } else {
    // The fraction runs to the next byte that is no digit (8: at least to
    // the end of the word). With the point taken out, the bytes after it
    // move down one and the whole digits stay.
    const int next = std::countr_zero(stops & (stops - 1)) / 8;
    if (next == whole + 1) return false;  // no digit after the point
    digits = next - 1;
    const std::uint64_t below = (std::uint64_t{1} << (8 * whole)) - 1;
    const std::uint64_t joined = (word & below) | ((word >> 8) & ~below);
    mantissa = leading_value(joined, digits);
    end = i + static_cast<std::size_t>(next);
    if (next == 8) {
      // The fraction may go on past the first eight bytes.
      const std::uint64_t second = load_word(s + i + 8);
      const int more = leading_digits(second);
      mantissa = mantissa * kScale[more] + leading_value(second, more);
      digits += more;
      end = i + 8 + static_cast<std::size_t>(more);
      if (more == 8) {
        const std::uint64_t third = load_word(s + i + 16);
        const int last = leading_digits(third);
        if (digits + last > kMantissaDigits) return false;
        mantissa = mantissa * kScale[last] + leading_value(third, last);
        digits += last;
        end += static_cast<std::size_t>(last);
      }
    }
  }
  if ((s[end] | 0x20) == 'e') return false;  // an exponent follows
  out.end = end;
  out.negative = negative;
  out.integral = digits == whole;
  out.fits = true;
  out.magnitude = mantissa;  // read only for an integral literal
  out.mantissa = mantissa;
  out.exponent = whole - digits;
  out.digits = digits;
  return true;
}

// Reads the syntax, the integer value and the decimal form of the literal at
// s[i], however long. False when it is malformed; `out.end` is then the
// offending byte.
bool scan_number(const char* s, std::size_t n, std::size_t i, NumberLiteral& out) {
  const std::size_t start = i;
  out.negative = s[i] == '-';
  if (out.negative) ++i;
  out.end = i;
  if (i == n) return false;
  if (s[i] == '0') {
    ++i;
    if (i < n && is_digit(s[i])) {
      out.end = i;
      return false;
    }
  } else if (is_digit(s[i])) {
    const std::size_t first = i;
    i = skip_digits(s, n, i);
    if (i - first <= kMantissaDigits) {
      out.magnitude = digits_value(s, n, first, i, 0);
    } else {
      std::uint64_t magnitude = 0;
      for (std::size_t k = first; k < i; ++k) {
        auto digit = static_cast<std::uint64_t>(s[k] - '0');
        if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
            __builtin_add_overflow(magnitude, digit, &magnitude)) {
          out.fits = false;
          break;
        }
      }
      out.magnitude = magnitude;
    }
  } else {
    return false;
  }
  // The decimal form: every digit written counts towards the 19.
  int digits = static_cast<int>(i - start) - (out.negative ? 1 : 0);
  std::uint64_t mantissa = out.magnitude;
  int exponent = 0;
  if (i < n && s[i] == '.') {
    out.integral = false;
    ++i;
    if (i == n || !is_digit(s[i])) {
      out.end = i;
      return false;
    }
    const std::size_t first = i;
    i = skip_digits(s, n, i);
    const auto written = static_cast<int>(i - first);
    // Fraction digits join the mantissa while it has fewer than 19.
    const int taken = std::clamp(kMantissaDigits - digits, 0, written);
    mantissa = digits_value(s, n, first, first + static_cast<std::size_t>(taken), mantissa);
    exponent -= taken;
    digits += written;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    out.integral = false;
    ++i;
    bool negative_exponent = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    if (i == n || !is_digit(s[i])) {
      out.end = i;
      return false;
    }
    int written = 0;
    int e = 0;
    for (; i < n && is_digit(s[i]); ++i, ++written)
      if (written < 4) e = e * 10 + (s[i] - '0');
    if (written > 4) digits = kMantissaDigits + 1;  // beyond the short forms
    exponent += negative_exponent ? -e : e;
  }
  out.end = i;
  out.mantissa = mantissa;
  out.exponent = exponent;
  out.digits = digits;
  return true;
}

constexpr int bit_length(U128 x) {
  const auto high = static_cast<std::uint64_t>(x >> 64);
  if (high != 0) return 128 - std::countl_zero(high);
  return 64 - std::countl_zero(static_cast<std::uint64_t>(x));
}

// 10^k for 0 <= k <= 21.
U128 pow10_128(int k) {
  static constexpr auto kTable = [] {
    std::array<U128, 22> table{};
    U128 p = 1;
    for (U128& entry : table) {
      entry = p;
      p *= 10;
    }
    return table;
  }();
  return kTable[static_cast<std::size_t>(k)];
}

// q × 2^shift rounded to the nearest double, halves to even; `inexact`
// says the exact value lies strictly above q × 2^shift (by less than one
// unit of q). REQUIRES: q >= 2^53, the result a normal double.
double round_to_double(U128 q, int shift, bool inexact) {
  const int drop = bit_length(q) - 53;
  auto top = static_cast<std::uint64_t>(q >> drop);
  const U128 rest = q & ((U128{1} << drop) - 1);
  const U128 half = U128{1} << (drop - 1);
  if (rest > half || (rest == half && (inexact || (top & 1) != 0))) ++top;
  // top <= 2^53 here; 2^53 itself is still exact in a double.
  // Scaling by an exact power of two cannot round: the result is normal.
  const auto biased = static_cast<std::uint64_t>(1023 + drop + shift);
  return static_cast<double>(top) * std::bit_cast<double>(biased << 52);
}

// m / 10^k. REQUIRES: 2^53 < m < 2^64, 1 <= k <= 21.
double long_quotient(std::uint64_t m, int k) {
#if defined(__x86_64__)
  if (k <= 19) {
    // 10^k fits in 64 bits: m is scaled so the quotient has 63 or 64 bits
    // and one hardware division (128 by 64 bits) gives quotient and
    // remainder, instead of the library's general 128-bit division.
    const std::uint64_t d = static_cast<std::uint64_t>(pow10_128(k));
    const int d_bits = bit_length(d);
    const int shift = 63 + d_bits - bit_length(m);  // 3 <= shift <= 73
    const U128 n = static_cast<U128>(m) << shift;   // n < d * 2^64
    std::uint64_t q;
    std::uint64_t r;
    asm("divq %4"
        : "=a"(q), "=d"(r)
        : "a"(static_cast<std::uint64_t>(n)), "d"(static_cast<std::uint64_t>(n >> 64)), "rm"(d)
        : "cc");
    return round_to_double(q, -shift, r != 0);
  }
#endif
  // m is scaled up to just below 2^127; with 10^k < 2^70 the quotient
  // keeps more than 56 bits.
  const int shift = 127 - bit_length(m);
  const U128 n = static_cast<U128>(m) << shift;
  const U128 divisor = pow10_128(k);
  return round_to_double(n / divisor, -shift, n % divisor != 0);
}

// m × 10^k. REQUIRES: 2^53 < m < 2^64, 0 <= k <= 19 (the product < 2^128).
double long_product(std::uint64_t m, int k) {
  return round_to_double(static_cast<U128>(m) * pow10_128(k), 0, false);
}

// Largest k with a reciprocal of 10^k below: 10^38 < 2^127 keeps the long
// division that builds the table inside 128 bits.
constexpr int kMaxReciprocalPower = 38;

// 10^-k ≈ (high × 2^64 + low) × 2^-shift: the 128 leading bits of 10^-k,
// truncated (the top bit of `high` is set).
struct Reciprocal {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  int shift = 0;
};

constexpr auto kReciprocals = [] {
  std::array<Reciprocal, kMaxReciprocalPower + 1> table{};
  U128 power = 1;
  for (int k = 1; k <= kMaxReciprocalPower; ++k) {
    power *= 10;
    // floor(2^(127 + b) / 10^k) with 10^k <= 2^b < 2 × 10^k: the first
    // quotient bit is 1, the other 127 come from binary long division.
    const int b = bit_length(power);
    U128 remainder = (U128{1} << b) - power;
    U128 quotient = 1;
    for (int bit = 0; bit < 127; ++bit) {
      remainder <<= 1;
      quotient <<= 1;
      if (remainder >= power) {
        remainder -= power;
        quotient |= 1;
      }
    }
    table[static_cast<std::size_t>(k)] = {static_cast<std::uint64_t>(quotient >> 64),
                                          static_cast<std::uint64_t>(quotient), 127 + b};
  }
  return table;
}();

// m / 10^k correctly rounded, from two 64-bit products with the truncated
// reciprocal instead of a division. False when the truncations leave the
// rounding undecided (the exact value within a thousandth of a unit of the
// last place of a halfway point: rare); an exact method must decide then.
// REQUIRES: m != 0, 1 <= k <= kMaxReciprocalPower.
[[gnu::always_inline]] inline bool reciprocal_quotient(std::uint64_t m, int k, double& value) {
  const Reciprocal& r = kReciprocals[static_cast<std::size_t>(k)];
  const int lz = std::countl_zero(m);
  const std::uint64_t w = m << lz;
  // The top 128 bits of the 192-bit product w × reciprocal; it lies in
  // [2^126, 2^128). Both truncations (the product's low word, the
  // reciprocal's tail) put the exact product in [h, h + 2) units of h.
  const U128 h = static_cast<U128>(w) * r.high + ((static_cast<U128>(w) * r.low) >> 64);
  // Its top word, in [2^62, 2^64), holds the 53 bits and the rounding
  // bits; the exact product lies in [high, high + 2) units of it.
  const auto high = static_cast<std::uint64_t>(h >> 64);
  const int drop = 11 - std::countl_zero(high);  // 10 or 11 bits below the 53
  auto top = high >> drop;
  const std::uint64_t rest = high & ((std::uint64_t{1} << drop) - 1);
  const std::uint64_t half = std::uint64_t{1} << (drop - 1);
  // Undecided when rest is half or one below; otherwise the direction is
  // data, not a branch (it goes either way at random).
  if (rest - (half - 1) <= 1) return false;
  top += static_cast<std::uint64_t>(rest > half);  // at most 2^53, still exact
  // m × 10^-k lies within [1e-38, 2e18]: normal, so the scaling is exact.
  const auto biased = static_cast<std::uint64_t>(1023 + drop + 128 - lz - r.shift);
  value = static_cast<double>(top) * std::bit_cast<double>(biased << 52);
  return true;
}

// m × 10^e, correctly rounded, for the decimals most documents hold; false
// when the caller must use the general conversion.
// - m <= 2^53 and |e| <= 22: m and 10^|e| are exact doubles and one IEEE
//   multiply or divide rounds correctly.
// - m > 2^53 (up to 19 digits) with 0 <= e <= 19: exact integer product in
//   128 bits, rounded to 53 bits half to even.
// - e < 0 down to -38: the reciprocal product, and when that cannot decide,
//   exact long division (m > 2^53, e >= -21).
[[gnu::always_inline]] inline bool short_decimal(std::uint64_t m, int e, bool negative,
                                                 double& value) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t kMaxExact = std::uint64_t{1} << 53;
  double d = 0.0;
  if (m <= kMaxExact && e >= -22 && e <= 22) {
    d = static_cast<double>(m);
    d = e < 0 ? d / kPow10[-e] : d * kPow10[e];
  } else if (m > kMaxExact && e >= 0 && e <= 19) {
    d = long_product(m, e);
  } else if (m != 0 && e < 0 && e >= -kMaxReciprocalPower && reciprocal_quotient(m, -e, d)) {
    // decided by the reciprocal
  } else if (m > kMaxExact && e < 0 && e >= -21) {
    d = long_quotient(m, -e);
  } else {
    return false;
  }
  value = negative ? -d : d;
  return true;
}

// For a literal the double conversion called out of range: true when its
// magnitude is at least 1 (so it overflowed), false when it underflowed.
bool magnitude_at_least_one(const char* s, std::size_t start, std::size_t end) {
  std::size_t k = start;
  if (s[k] == '-') ++k;
  long long exponent10;  // decimal exponent of the first significant digit
  if (s[k] != '0') {
    std::size_t digits = 0;
    while (k < end && is_digit(s[k])) ++k, ++digits;
    exponent10 = static_cast<long long>(digits) - 1;
  } else {
    ++k;
    long long zeros = 0;
    if (k < end && s[k] == '.') {
      ++k;
      while (k < end && s[k] == '0') ++k, ++zeros;
    }
    exponent10 = -zeros - 1;
  }
  while (k < end && s[k] != 'e' && s[k] != 'E') ++k;
  if (k < end) {
    ++k;
    bool negative_exponent = s[k] == '-';
    if (s[k] == '+' || s[k] == '-') ++k;
    long long e = 0;
    constexpr long long kSaturate = 1'000'000'000;
    for (; k < end; ++k) e = e < kSaturate ? e * 10 + (s[k] - '0') : e;
    exponent10 += negative_exponent ? -e : e;
  }
  return exponent10 >= 0;
}

enum class Conversion { kDone, kOutOfRange, kInvalid };

// literal_to_double for the literals short_decimal leaves.
[[gnu::noinline]] Conversion general_to_double(const char* s, std::size_t start,
                                               const NumberLiteral& literal, double& value) {
  auto [end, ec] = std::from_chars(s + start, s + literal.end, value);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(s, start, literal.end)) return Conversion::kOutOfRange;
    value = literal.negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != s + literal.end) {
    return Conversion::kInvalid;
  }
  return Conversion::kDone;
}

// The double of the well-formed literal s[start, literal.end), correctly
// rounded; an underflow gives a zero of the literal's sign.
[[gnu::always_inline]] inline Conversion literal_to_double(const char* s, std::size_t start,
                                                           const NumberLiteral& literal,
                                                           double& value) {
  if (literal.digits <= kMantissaDigits &&
      short_decimal(literal.mantissa, literal.exponent, literal.negative, value)) {
    return Conversion::kDone;
  }
  return general_to_double(s, start, literal, value);
}

// One pass over the text, driving `H` (an EventHandler or the value builder)
// with an explicit container stack, so nesting costs no native recursion.
template <class H>
class Parser {
 public:
  Parser(std::string_view text, H& handler)
      : s_(text.data()), n_(text.size()), text_(text), handler_(handler) {}

  std::expected<void, ParseError> run() {
    if (parse()) return {};
    return std::unexpected(make_error(text_, std::move(failure_), failure_at_));
  }

 private:
  enum class Container : unsigned char { kArray, kObject };
  enum class State { kValue, kKey, kAfterValue };

  // The offending byte at index k is reported just past it.
  bool fail_at(std::size_t k, std::string_view description) {
    failure_.assign(description);
    failure_at_ = k + 1 < n_ ? k + 1 : n_;
    return false;
  }
  bool fail_eof(std::string_view description) {
    failure_.assign(description);
    failure_at_ = n_;
    return false;
  }
  // A handler's refusal is reported just past the token it was shown.
  bool refuse(std::optional<std::string>&& error) {
    failure_ = std::move(*error);
    failure_at_ = i_;
    return false;
  }

  void skip_space() {
    while (i_ < n_ && is_space(s_[i_])) ++i_;
  }

  bool parse() {
    skip_space();
    State state = State::kValue;
    while (true) {
      switch (state) {
        case State::kValue:
          if (!parse_value(state)) return false;
          break;
        case State::kKey:
          if (!parse_key()) return false;
          state = State::kValue;
          break;
        case State::kAfterValue:
          if (depth_ == 0) {
            skip_space();
            if (i_ < n_) return fail_at(i_, kTrailingCharacters);
            return true;
          }
          if (!after_value(state)) return false;
          break;
      }
    }
  }

  // Reads one scalar or opens a container; sets the next state.
  bool parse_value(State& state) {
    if (i_ == n_) return fail_eof(kEofValue);
    char c = s_[i_];
    switch (c) {
      case '[':
        if (depth_ == kMaxNestingDepth) return fail_at(i_, kRecursionLimit);
        ++i_;
        if (auto e = handler_.on_begin_array()) return refuse(std::move(e));
        stack_[depth_++] = Container::kArray;
        skip_space();
        if (i_ == n_) return fail_eof(kEofList);
        if (s_[i_] == ']') {
          ++i_;
          --depth_;
          if (auto e = handler_.on_end_array()) return refuse(std::move(e));
          state = State::kAfterValue;
        } else {
          state = State::kValue;
        }
        return true;
      case '{':
        if (depth_ == kMaxNestingDepth) return fail_at(i_, kRecursionLimit);
        ++i_;
        if (auto e = handler_.on_begin_object()) return refuse(std::move(e));
        stack_[depth_++] = Container::kObject;
        skip_space();
        if (i_ == n_) return fail_eof(kEofObject);
        if (s_[i_] == '}') {
          ++i_;
          --depth_;
          if (auto e = handler_.on_end_object()) return refuse(std::move(e));
          state = State::kAfterValue;
        } else {
          state = State::kKey;
        }
        return true;
      case '"': {
        std::string_view s;
        if (!parse_string(s)) return false;
        if (auto e = handler_.on_string(s)) return refuse(std::move(e));
        break;
      }
      case 't':
        if (!literal("true")) return false;
        if (auto e = handler_.on_bool(true)) return refuse(std::move(e));
        break;
      case 'f':
        if (!literal("false")) return false;
        if (auto e = handler_.on_bool(false)) return refuse(std::move(e));
        break;
      case 'n':
        if (!literal("null")) return false;
        if (auto e = handler_.on_null()) return refuse(std::move(e));
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!parse_number()) return false;
          break;
        }
        return fail_at(i_, kExpectedValue);
    }
    state = State::kAfterValue;
    return true;
  }

  // At the first byte of a member (not end of text): key, colon, space.
  bool parse_key() {
    if (s_[i_] != '"') return fail_at(i_, kKeyMustBeString);
    std::string_view key;
    if (!parse_string(key)) return false;
    if (auto e = handler_.on_key(key)) return refuse(std::move(e));
    skip_space();
    if (i_ == n_) return fail_eof(kEofObject);
    if (s_[i_] != ':') return fail_at(i_, kExpectedColon);
    ++i_;
    skip_space();
    return true;
  }

  // Inside a container after one element: a separator or the closing bracket.
  bool after_value(State& state) {
    skip_space();
    if (stack_[depth_ - 1] == Container::kArray) {
      if (i_ == n_) return fail_eof(kEofList);
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_space();
        if (i_ < n_ && s_[i_] == ']') return fail_at(i_, kTrailingComma);
        state = State::kValue;
        return true;
      }
      if (c == ']') {
        ++i_;
        --depth_;
        if (auto e = handler_.on_end_array()) return refuse(std::move(e));
        return true;
      }
      return fail_at(i_, kExpectedListEnd);
    }
    if (i_ == n_) return fail_eof(kEofObject);
    char c = s_[i_];
    if (c == ',') {
      ++i_;
      skip_space();
      if (i_ == n_) return fail_eof(kEofValue);
      if (s_[i_] == '}') return fail_at(i_, kTrailingComma);
      state = State::kKey;
      return true;
    }
    if (c == '}') {
      ++i_;
      --depth_;
      if (auto e = handler_.on_end_object()) return refuse(std::move(e));
      return true;
    }
    return fail_at(i_, kExpectedObjectEnd);
  }

  // At the first letter of a literal, which the caller has matched.
  bool literal(std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ + k == n_) return fail_eof(kExpectedIdent);
      if (s_[i_ + k] != word[k]) return fail_at(i_ + k, kExpectedIdent);
    }
    i_ += word.size();
    return true;
  }

  // At the opening quote. Content without escapes is returned as a view
  // into the text; escaped content is decoded into scratch_.
  bool parse_string(std::string_view& out) {
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    std::size_t start = ++i_;
    std::size_t run = start;
    bool escaped = false;
    while (true) {
      while (i_ < n_ && !kStringSpecial[u[i_]]) ++i_;
      if (i_ == n_) return fail_eof(kEofString);
      unsigned char c = u[i_];
      if (c == '"') {
        if (escaped) {
          scratch_.append(s_ + run, i_ - run);
          out = scratch_;
        } else {
          out = std::string_view(s_ + start, i_ - start);
        }
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) {
          scratch_.clear();
          escaped = true;
        }
        scratch_.append(s_ + run, i_ - run);
        ++i_;
        if (!parse_escape()) return false;
        run = i_;
        continue;
      }
      if (c < 0x20) return fail_at(i_, kControlCharacter);
      std::size_t len = utf8_sequence_length(u, i_, n_);
      if (len == 0) return fail_at(i_, kInvalidCodePoint);
      i_ += len;
    }
  }

  // Four hex digits at i_; advances past them.
  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == n_) return fail_eof(kEofString);
      int v = hex_value(s_[i_]);
      if (v < 0) return fail_at(i_, kInvalidEscape);
      cp = (cp << 4) | static_cast<std::uint32_t>(v);
      ++i_;
    }
    return true;
  }

  // Just after a backslash inside a string.
  bool parse_escape() {
    if (i_ == n_) return fail_eof(kEofString);
    char c = s_[i_];
    char decoded;
    switch (c) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u': {
        ++i_;
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(i_ - 1, kLoneSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ == n_) return fail_eof(kEofString);
          if (s_[i_] != '\\') return fail_at(i_, kUnexpectedEndOfHex);
          ++i_;
          if (i_ == n_) return fail_eof(kEofString);
          if (s_[i_] != 'u') return fail_at(i_, kUnexpectedEndOfHex);
          ++i_;
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at(i_ - 1, kLoneSurrogate);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        return true;
      }
      default:
        return fail_at(i_, kInvalidEscape);
    }
    scratch_.push_back(decoded);
    ++i_;
    return true;
  }

  // At '-' or a digit. Integers without fraction or exponent keep an
  // integer kind when they fit; everything else is a correctly rounded double.
  bool parse_number() {
    const std::size_t start = i_;
    NumberLiteral literal;
    if (!(n_ - start >= kShortNumberReach && scan_short_number(s_, start, literal)) &&
        !scan_number(s_, n_, start, literal)) {
      return fail_at(literal.end, kInvalidNumber);
    }
    i_ = literal.end;
    if (literal.integral && literal.fits) {
      if (!literal.negative) {
        if (auto e = handler_.on_unsigned(literal.magnitude)) return refuse(std::move(e));
        return true;
      }
      constexpr auto kMinMagnitude =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (literal.magnitude != 0 && literal.magnitude <= kMinMagnitude) {
        // -(m - 1) - 1 stays inside the signed range even for the minimum.
        std::int64_t value = -static_cast<std::int64_t>(literal.magnitude - 1) - 1;
        if (auto e = handler_.on_signed(value)) return refuse(std::move(e));
        return true;
      }
      // "-0" and negatives below the signed range fall through to double.
    }
    double value = 0.0;
    switch (literal_to_double(s_, start, literal, value)) {
      case Conversion::kDone:
        break;
      case Conversion::kOutOfRange:
        return fail_at(i_ - 1, kNumberOutOfRange);
      case Conversion::kInvalid:
        return fail_at(i_ - 1, kInvalidNumber);
    }
    if (auto e = handler_.on_double(value)) return refuse(std::move(e));
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::string_view text_;
  H& handler_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  // Only the entries below depth_ are read.
  std::array<Container, kMaxNestingDepth> stack_{};
  std::string scratch_;
  std::string failure_;
  std::size_t failure_at_ = 0;
};

// Builds a Value from events; a repeated key overwrites the earlier member.
class ValueBuilder {
 public:
  std::optional<std::string> on_null() { return add(Value()); }
  std::optional<std::string> on_bool(bool b) { return add(Value(b)); }
  std::optional<std::string> on_unsigned(std::uint64_t u) { return add(Value::unsigned_int(u)); }
  std::optional<std::string> on_signed(std::int64_t i) { return add(Value::signed_int(i)); }
  std::optional<std::string> on_double(double d) { return add(Value::number(d)); }
  std::optional<std::string> on_string(std::string_view s) { return add(Value(s)); }
  std::optional<std::string> on_begin_array() {
    open_.emplace_back(Array{});
    return std::nullopt;
  }
  std::optional<std::string> on_begin_object() {
    open_.emplace_back(Object{});
    keys_.emplace_back();
    return std::nullopt;
  }
  std::optional<std::string> on_key(std::string_view key) {
    keys_.back().assign(key);
    return std::nullopt;
  }
  std::optional<std::string> on_end_array() { return close(); }
  std::optional<std::string> on_end_object() {
    keys_.pop_back();
    return close();
  }

  Value take() { return std::move(root_); }

 private:
  std::optional<std::string> close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }
  std::optional<std::string> add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().is_array()) {
      open_.back().as_array().push_back(std::move(v));
    } else {
      // Members usually arrive in key order (canonical text always does):
      // then the end is the right place and no search is needed.
      Object& object = open_.back().as_object();
      std::string& key = keys_.back();
      if (object.empty() || object.rbegin()->first < key) {
        object.emplace_hint(object.end(), std::move(key), std::move(v));
      } else {
        object.insert_or_assign(std::move(key), std::move(v));
      }
    }
    return std::nullopt;
  }

  Value root_;
  std::vector<Value> open_;
  std::vector<std::string> keys_;
};

}  // namespace

namespace {

// read_number_as_double for the literals the short scan leaves.
[[gnu::noinline]] bool read_any_number(std::string_view text, std::size_t& at, double& value) {
  NumberLiteral literal;
  if (!scan_number(text.data(), text.size(), at, literal)) return false;
  if (literal.integral && literal.fits) {
    // Either integer kind converted to double: the nearest double of the
    // magnitude, with the sign ("-0" included).
    const auto magnitude = static_cast<double>(literal.magnitude);
    value = literal.negative ? -magnitude : magnitude;
  } else if (literal_to_double(text.data(), at, literal, value) != Conversion::kDone) {
    return false;
  }
  at = literal.end;
  return true;
}

}  // namespace

bool read_number_as_double(std::string_view text, std::size_t& at, double& value) {
  if (text.size() - at >= kShortNumberReach) {
    // An integral literal's mantissa is its magnitude, with exponent 0:
    // the same double as either integer kind converted.
    NumberLiteral literal;
    if (scan_short_number(text.data(), at, literal) &&
        short_decimal(literal.mantissa, literal.exponent, literal.negative, value)) {
      at = literal.end;
      return true;
    }
  }
  return read_any_number(text, at, value);
}

std::string ParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<void, ParseError> read_events(std::string_view text, EventHandler& handler) {
  return Parser<EventHandler>(text, handler).run();
}

std::expected<Value, ParseError> parse(std::string_view text) {
  ValueBuilder builder;
  auto done = Parser<ValueBuilder>(text, builder).run();
  if (!done) return std::unexpected(std::move(done.error()));
  return builder.take();
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII 64 bytes, then eight bytes at a time.
#if defined(__SSE2__)
    while (n - i >= 64) {
      const auto* p = reinterpret_cast<const __m128i*>(u + i);
      const __m128i any =
          _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                       _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#else
    while (n - i >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, u + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
#endif
    if (i == n) break;
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, u + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t len = utf8_sequence_length(u, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace canonical_json
