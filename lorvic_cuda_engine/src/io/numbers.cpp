#include "lorvic_cuda_engine/numbers.h"

#include <cfloat>
#include <charconv>
#include <cstddef>
#include <system_error>

namespace lorvic {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of digits starting at `i`.
std::size_t digits_at(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && is_digit(s[i + n])) ++n;
  return n;
}

// True when `s` is [+-]? (d+ (. d*)? | . d+) ([eE] [+-]? d+)?.
bool is_decimal_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole = digits_at(s, i);
  i += whole;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits_at(s, i);
    i += fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = digits_at(s, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

// The usual price field ("101.6100", "-0.25", "1500"): at most 19 digits, no
// exponent. When the digits make an integer m of at most 2^53 and there are
// f <= 22 fraction digits, m and 10^f are both exact doubles, so the one
// correctly rounded division m / 10^f is the correctly rounded value of the
// text, the same double from_chars gives. Nothing for anything else, valid
// or not.
std::optional<double> exact_short_decimal(std::string_view s) {
#if FLT_EVAL_METHOD == 0
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  std::size_t i = 0;
  const std::size_t n = s.size();
  const bool negative = n > 0 && s[0] == '-';
  if (n > 0 && (s[0] == '-' || s[0] == '+')) ++i;
  std::uint64_t m = 0;
  std::size_t digits = 0;
  for (; i < n && is_digit(s[i]); ++i, ++digits) m = m * 10 + static_cast<unsigned>(s[i] - '0');
  std::size_t fraction = 0;
  if (i < n && s[i] == '.') {
    for (++i; i < n && is_digit(s[i]); ++i, ++fraction) {
      m = m * 10 + static_cast<unsigned>(s[i] - '0');
    }
  }
  // Past 19 digits m may have wrapped; the general reader takes those.
  if (i != n || digits + fraction == 0 || digits + fraction > 19 || m > kExactLimit) {
    return std::nullopt;
  }
  const double value = static_cast<double>(m) / kPow10[fraction];
  return negative ? -value : value;
#else
  // Excess precision would round twice; the general reader alone is exact.
  (void)s;
  return std::nullopt;
#endif
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (auto exact = exact_short_decimal(text)) return exact;
  if (!is_decimal_text(text)) return std::nullopt;
  // from_chars takes no leading plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty() || digits_at(text, 0) != text.size()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace lorvic
