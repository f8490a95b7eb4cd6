// Internal to the condition layer and the layers above it: how a condition
// line is split into atoms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvic {

enum class ConditionConnector : std::uint8_t { kAnd = 0, kOr = 1 };

struct ConditionAtom {
  ConditionConnector connector = ConditionConnector::kAnd;
  std::string text;
};

// Splits a leading "or "/"OR "/"Or " or "and "/"AND "/"And " off the trimmed
// text; the rest is trimmed again. Without one the connector is and.
[[nodiscard]] std::pair<ConditionConnector, std::string_view> leading_connector(
    std::string_view text);
// Trims and strips enclosing balanced parentheses, repeatedly.
[[nodiscard]] std::string normalize_condition_atom(std::string_view text);
// Splits one condition line into atoms joined by and/or words.
[[nodiscard]] std::vector<ConditionAtom> condition_atoms(std::string_view line);

}  // namespace lorvic
