// Pieces shared by the sweep's source files (not part of the public API).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvic_cuda_engine/sweep.h"

namespace lorvic::detail {

// Product of the dimensions' value counts; nothing when it does not fit.
[[nodiscard]] std::optional<u128> grid_size(std::span<const SweepDimension> dims);

// Decimal text of an unsigned 128-bit number.
[[nodiscard]] std::string u128_text(u128 v);

// The two ordering rules (fast < slow, macdFast < macdSlow, on rounded
// values) in a form that judges partial digit vectors: a prefix is rejected
// only when no completion of it can be valid, so pruning never hides a valid
// combination.
class RuleChecker {
 public:
  // Exact (case-sensitive) name matching is what the grid counting and the
  // ordinal search use; the validity test itself ignores ASCII case.
  RuleChecker(std::span<const SweepDimension> dims, bool ignore_case);

  // No rule pair is present: every combination is valid.
  [[nodiscard]] bool empty() const { return pairs_.empty(); }
  // Some present pair has no valid value pair at all: nothing is valid.
  [[nodiscard]] bool impossible() const { return impossible_; }
  // Whether the digits chosen for dimensions 0..depth can still lead to a
  // valid combination, given that the prefix 0..depth-1 was admitted.
  // REQUIRES: digits holds at least depth + 1 entries.
  [[nodiscard]] bool admits(std::size_t depth, std::span<const std::size_t> digits) const;
  // The (first, second) dimension indices of the present pairs, in rule order.
  [[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> pair_positions() const;

 private:
  // One present ordering rule: dimension a must stay below dimension b.
  struct OrderedDimensions {
    std::size_t a = 0;
    std::size_t b = 0;
    std::vector<double> rounded_a;
    std::vector<double> rounded_b;
    double min_a = std::numeric_limits<double>::infinity();   // over non-NaN
    double max_b = -std::numeric_limits<double>::infinity();  // over non-NaN
  };
  std::vector<OrderedDimensions> pairs_;
  std::vector<std::vector<std::size_t>> pairs_at_depth_;
  bool impossible_ = false;
};

}  // namespace lorvic::detail
