// The Lorvic strategy script parser.
//
// Line oriented and forgiving: unrecognised lines are skipped; only malformed
// values of recognised keys, misplaced or repeated signal_exit, orphan
// continuation lines in exit sections, malformed parameter lines and a plan
// without entry conditions are errors. The finished plan is normalised
// (grouping flattened, named parameters bound).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lorvic_cuda_engine/model.h"

namespace lorvic {

// Parses a whole script into a normalised plan, or a Parse error.
[[nodiscard]] std::expected<LorvicPlan, EngineError> parse_lorvic_plan(std::string_view script);

// Value readers (each returns the parse error message text on failure).
// A number in decimal floating-point text (inf and nan accepted).
[[nodiscard]] std::expected<double, std::string> parse_f64(std::string_view name,
                                                           std::string_view value);
// "2.5%" -> 2.5; trailing percent signs removed.
[[nodiscard]] std::expected<double, std::string> parse_percent(std::string_view name,
                                                               std::string_view value);
// "25%" -> 0.25, "0.5" -> 0.5, "50" -> 0.5.
[[nodiscard]] std::expected<double, std::string> parse_position_size(std::string_view value);
// (multiple, period) of "2 x atr(20)"-like text, or nothing.
[[nodiscard]] std::optional<std::pair<double, std::uint64_t>> parse_atr_multiple(
    std::string_view value);
// The trimmed rest of `line` after `key` when the line starts with it.
[[nodiscard]] std::optional<std::string_view> value_after(std::string_view line,
                                                          std::string_view key);

}  // namespace lorvic
