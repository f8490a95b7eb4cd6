/*
 * Reads a double or a 64-bit unsigned count from text, and gives nothing unless the whole text is
 * a plain number. Both readers check the spelling by hand first, because std::from_chars would
 * stop happily after a numeric prefix and, for doubles, would also take words such as inf and nan.
 * from_chars then converts and reports values out of range.
 */
#include "numbers.h"

#include <charconv>
#include <cstddef>
#include <system_error>

namespace lorvic_cli {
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
  // One side of the point may be empty, but not both: `5.` and `.5` pass, `.` and `-` do not.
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

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  // Empty text is refused here too, which the call of front() below relies on.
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

}  // namespace lorvic_cli
