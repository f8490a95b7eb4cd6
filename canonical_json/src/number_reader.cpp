#include "number_reader.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "canonical_json/reader.h"

namespace canonical_json {
namespace number_reader {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace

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

double long_product(std::uint64_t m, int k) {
  return round_to_double(static_cast<U128>(m) * pow10_128(k), 0, false);
}

namespace {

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

}  // namespace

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
}  // namespace number_reader

bool read_number_as_double(std::string_view text, std::size_t& at, double& value) {
  using namespace number_reader;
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

}  // namespace canonical_json
