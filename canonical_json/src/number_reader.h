// The decimal number reader behind the event reader and
// read_number_as_double: one scan of a literal, then the cheapest exact
// conversion to a correctly rounded double.
//
// The scan of the short forms and the conversions that decide most
// literals are inline here, so the parser's loop keeps them in line; the
// general scan and the rare exact methods live in number_reader.cpp.
// Internal to canonical_json.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace canonical_json::number_reader {

using U128 = unsigned __int128;

// Digits a decimal mantissa of the short forms may have: 10^19 - 1 < 2^64.
inline constexpr int kMantissaDigits = 19;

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

inline constexpr std::uint64_t kZeroDigits = 0x3030303030303030ULL;  // "00000000"

inline std::uint64_t load_word(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The value of eight digit values (0 to 9, one per byte, the first digit in
// the lowest byte), combined pairwise in one word.
inline std::uint64_t combine_digits(std::uint64_t v) {
  v = v * 10 + (v >> 8);  // each even byte: two digits
  v = ((v & 0x000000FF000000FFULL) * (100 + (1'000'000ULL << 32)) +
       ((v >> 16) & 0x000000FF000000FFULL) * (1 + (10'000ULL << 32))) >>
      32;
  return v & 0xFFFFFFFFULL;
}

// The value of the eight decimal digits at p.
inline std::uint64_t eight_digits(const char* p) {
  return combine_digits(load_word(p) - kZeroDigits);
}

// The top bit of every byte of `word` that is not a decimal digit. A byte b
// below 0x80 is a digit when b + 0x50 reaches 0x80 and b + 0x46 does not;
// no sum carries into the next byte.
inline std::uint64_t non_digits(std::uint64_t word) {
  const std::uint64_t low = word & 0x7F7F7F7F7F7F7F7FULL;
  return (~(low + 0x5050505050505050ULL) | (low + 0x4646464646464646ULL) | word) &
         0x8080808080808080ULL;
}

// How many bytes of `word` are decimal digits before the first one that is
// not: 0 to 8.
inline int leading_digits(std::uint64_t word) {
  return std::countr_zero(non_digits(word)) / 8;  // 8 when every byte is a digit
}

// The value of the first `count` bytes of `word`, all digits (0 for none).
// Subtracting '0' from every byte borrows only upwards and only out of
// bytes that are no digits, so the digits' values are exact; moved to the
// top of the word they have zeros below. Each shift is split in two so that
// neither reaches 64 bits. REQUIRES: 0 <= count <= 8.
inline std::uint64_t leading_value(std::uint64_t word, int count) {
  const int half_shift = 32 - 4 * count;
  return combine_digits(((word - kZeroDigits) << half_shift) << half_shift);
}

// 10^k for a run of k <= 8 digits.
inline constexpr std::uint64_t kScale[] = {1,       10,        100,        1000,       10'000,
                                           100'000, 1'000'000, 10'000'000, 100'000'000};

// Bytes scan_short_number may read from the start of a literal.
inline constexpr std::size_t kShortNumberReach = 32;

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
// offending byte (n when the text ends inside the literal).
bool scan_number(const char* s, std::size_t n, std::size_t i, NumberLiteral& out);

inline constexpr int bit_length(U128 x) {
  const auto high = static_cast<std::uint64_t>(x >> 64);
  if (high != 0) return 128 - std::countl_zero(high);
  return 64 - std::countl_zero(static_cast<std::uint64_t>(x));
}

// m / 10^k. REQUIRES: 2^53 < m < 2^64, 1 <= k <= 21.
double long_quotient(std::uint64_t m, int k);

// m × 10^k. REQUIRES: 2^53 < m < 2^64, 0 <= k <= 19 (the product < 2^128).
double long_product(std::uint64_t m, int k);

// Largest k with a reciprocal of 10^k below: 10^38 < 2^127 keeps the long
// division that builds the table inside 128 bits.
inline constexpr int kMaxReciprocalPower = 38;

// 10^-k ≈ (high × 2^64 + low) × 2^-shift: the 128 leading bits of 10^-k,
// truncated (the top bit of `high` is set).
struct Reciprocal {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  int shift = 0;
};

inline constexpr auto kReciprocals = [] {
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

enum class Conversion { kDone, kOutOfRange, kInvalid };

// literal_to_double for the literals short_decimal leaves.
[[gnu::noinline]] Conversion general_to_double(const char* s, std::size_t start,
                                               const NumberLiteral& literal, double& value);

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

}  // namespace canonical_json::number_reader
