// Text helpers shared by the engine's modules (not part of the public API).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvic::text {

// Trims Unicode white space (the White_Space property) from both ends.
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] std::string_view trim_start(std::string_view s);
[[nodiscard]] std::string_view trim_end(std::string_view s);
// Splits at runs of Unicode white space; no empty words.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view s);
// Length in bytes of a non-ASCII Unicode white-space character at the start
// of `s`, or 0.
[[nodiscard]] std::size_t non_ascii_whitespace_prefix_length(std::string_view s);
// Length in bytes of the Unicode white-space character at the start of `s`,
// or 0. Inline for the ASCII bytes that condition text is made of.
[[nodiscard]] inline std::size_t whitespace_prefix_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return (b >= 0x09 && b <= 0x0D) || b == 0x20 ? 1 : 0;
  return non_ascii_whitespace_prefix_length(s);
}

// ASCII letters lowered / raised; every other byte unchanged.
[[nodiscard]] std::string to_lower_ascii(std::string_view s);
[[nodiscard]] std::string to_upper_ascii(std::string_view s);
// Inline: it compares short names in the inner loops of binding and sweeps.
[[nodiscard]] inline bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}
[[nodiscard]] bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);

// Reads decimal floating-point text: optional sign, digits with optional
// fraction and exponent ("1e3", ".5", "5."), or inf/infinity/nan in any case.
// No surrounding white space, no separators, no hexadecimal. Correctly
// rounded; overflow gives an infinity, underflow a zero.
[[nodiscard]] std::optional<double> parse_number(std::string_view s);
// Digits only with an optional leading "+", fitting in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view s);

// Rounding half away from zero, then saturating conversion (NaN -> 0).
[[nodiscard]] std::int64_t round_to_i64(double v);
// Rounding half away from zero, clamped to [0, 2^64-1] (NaN -> 0).
[[nodiscard]] std::uint64_t round_to_u64(double v);
// Truncation toward zero, negative and NaN -> 0, beyond range -> 2^64-1.
[[nodiscard]] std::uint64_t truncate_to_u64(double v);

}  // namespace lorvic::text
