// Internal to the condition layer and the layers above it: the readers of
// indicator arguments in condition text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvic {

// ---- Argument readers --------------------------------------------------
// Plain case-sensitive substring search; a name also matches inside a longer
// name ("wma(" inside "vwma(").

// One unsigned period (raised to at least 1) per occurrence of `name(` whose
// argument is a single unsigned integer, in text order.
[[nodiscard]] std::vector<std::uint64_t> periods_in(std::string_view text, std::string_view name);
// Every comma piece that is an unsigned integer (raised to at least 1), over
// all occurrences of `name(`, in order.
[[nodiscard]] std::vector<std::uint64_t> indicator_args_in(std::string_view text,
                                                           std::string_view name);
// (period, multiplier) of the first `name(`; negative or NaN multipliers are 0.
[[nodiscard]] std::optional<std::pair<std::uint64_t, double>> band_args_in(std::string_view text,
                                                                           std::string_view name);
// (start, increment, maximum) of the first "psar(".
[[nodiscard]] std::optional<std::array<double, 3>> psar_args_in(std::string_view text);
// (period, offset) of the first "linreg("; the period is not raised.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> linreg_args_in(
    std::string_view text);
// Period of the first "sma(volume,", raised to at least 1.
[[nodiscard]] std::optional<std::uint64_t> volume_sma_period_in(std::string_view text);
// First word after the last "*", read as a number.
[[nodiscard]] std::optional<double> atr_multiplier_in(std::string_view text);
// The last run of 0-9, '-', '.' that reads as a number.
[[nodiscard]] std::optional<double> last_number(std::string_view text);

}  // namespace lorvic
