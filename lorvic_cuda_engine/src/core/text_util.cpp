/*
 * Trims, splits, compares and converts text without depending on the locale. White space is
 * recognised by decoding UTF-8 at either end of a view: the header settles ASCII at the front
 * inline and passes other bytes to the decoder here. Trimming and splitting return views into the
 * caller's text, so that text must outlive them, while the case functions return new strings. The
 * number readers take the whole input or return nullopt, and the conversions to integers saturate
 * instead of overflowing.
 */
#include "text_util.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace lorvic::text {
namespace {

// Decodes the code point starting at s[0]; returns its length, 0 on bad input.
std::size_t decode(std::string_view s, char32_t& cp) {
  // The caller must pass at least one byte, as s[0] is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The lead byte gives the length; a stray continuation byte (0x80 to 0xBF) gives 0, as does a
  // sequence cut short by the end of the view.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len) return 0;
  // Keeps the payload bits of the lead byte, then adds six per following byte: E2 80 83 goes 0x2,
  // 0x80, 0x2003, which is white space.
  cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character ending at s.end(), or 0.
std::size_t whitespace_suffix_length(std::string_view s) {
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking back
    char32_t cp = 0;
    const std::size_t got = decode(s.substr(s.size() - len), cp);
    // The decoded length must reach exactly to the end; otherwise the last bytes are not one whole
    // character and nothing is trimmed.
    return got == len && is_white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::size_t non_ascii_whitespace_prefix_length(std::string_view s) {
  if (s.empty()) return 0;
  char32_t cp = 0;
  const std::size_t len = decode(s, cp);
  return len != 0 && is_white_space(cp) ? len : 0;
}

std::string_view trim_start(std::string_view s) {
  while (std::size_t len = whitespace_prefix_length(s)) s.remove_prefix(len);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (std::size_t len = whitespace_suffix_length(s)) s.remove_suffix(len);
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t len = whitespace_prefix_length(s.substr(i))) {
      i += len;
      continue;
    }
    // The word grows byte by byte. Inside a multi-byte character the view starts at a continuation
    // byte, which decodes to length 0 and so counts as part of the word.
    const std::size_t start = i;
    while (i < s.size() && whitespace_prefix_length(s.substr(i)) == 0) ++i;
    words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

// Strips the sign, handles the named values, checks the grammar while noting where the first
// non-zero digit stands, and only then converts.
std::optional<double> parse_number(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // from_chars accepts no leading "+", so the sign is removed here and applied at the end. A
    // second sign, as in "+-5", fails below for want of digits.
    body.remove_prefix(1);
  }
  if (equals_ignore_ascii_case(body, "inf") || equals_ignore_ascii_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (equals_ignore_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Validate the decimal grammar ourselves: from_chars would also take
  // "nan(...)" and would stop early instead of rejecting trailing bytes.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  long long first_significant = 0;  // decimal position of the first non-zero digit
  bool seen_nonzero = false;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
    if (!seen_nonzero && body[i] != '0') {
      seen_nonzero = true;
      // Holds the index from the left until the digit count is known: in "0120" it is 1, which
      // becomes 4 - 1 - 1 = 2, the hundreds.
      first_significant = static_cast<long long>(int_digits);
    }
    ++i;
    ++int_digits;
  }
  // Index from the left -> power of ten of that digit.
  if (seen_nonzero) first_significant = static_cast<long long>(int_digits) - 1 - first_significant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      if (!seen_nonzero && body[i] != '0') {
        seen_nonzero = true;
        // Fraction digits count down from -1, so the 5 in ".05" stands at -2.
        first_significant = -1 - static_cast<long long>(frac_digits);
      }
      ++i;
      ++frac_digits;
    }
  }
  // Rejects an empty body and a lone ".", while "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    const std::size_t exp_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      // Once past the cap further digits are read but not added, so a very long exponent stays
      // below 10^10 and cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars reports overflow and underflow alike and leaves the value untouched. "1e400" has 0
  // + 400 > 0 and becomes infinity; "1e-400" becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // The magnitude of the first significant digit decides overflow or underflow.
    value = seen_nonzero && (first_significant + exponent) > 0
                ? std::numeric_limits<double>::infinity()
                : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The characters are already known to be digits, so what fails here is a value above 2^64 - 1.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::int64_t round_to_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bound is 2^63, which a double holds exactly while the largest int64 it does not. Casting a
  // value out of range is undefined, so both ends are cut off first; -2^63 itself still fits and
  // passes.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::uint64_t round_to_u64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // Also takes in small negatives: -0.3 rounds to -0.0 and returns 0.
  if (r <= 0.0) return 0;
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::uint64_t truncate_to_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  const double t = std::trunc(v);
  if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

}  // namespace lorvic::text
