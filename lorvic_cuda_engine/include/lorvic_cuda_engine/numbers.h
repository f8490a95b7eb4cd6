// Strict readers of numbers written in command-line values and CSV fields.
//
// No locale, no hexadecimal, no inf or nan, no surrounding text: a value is
// either exactly a number or rejected, so a typo never becomes a silent 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvic {

// A finite decimal number: optional sign, digits with an optional fraction
// ("5", "-0.25", ".5" and "5." are accepted), optional exponent ("1e3").
// Nothing for any other text or a value beyond the double range.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

// An unsigned decimal integer (digits only); nothing when it does not fit.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace lorvic
