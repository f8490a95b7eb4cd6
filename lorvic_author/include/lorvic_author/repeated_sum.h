// The same number added many times to a sum, in as few steps as the sum's
// binades allow.
#pragma once

#include <cstdint>

namespace lorvic_author {

// Exactly what `for (k = 0; k < times; ++k) sum += term;` leaves in sum,
// every bit of it. While the sum stays within one binade, every addition
// rounds the exact sum to the same grid, so (unless term falls exactly
// halfway between two of its points) each adds the same multiple of the
// grid's spacing: those additions are taken at once. Steps that cross a
// binade, halfway cases, subnormal sums and numbers that are not finite
// are added one at a time.
[[nodiscard]] double add_repeated(double sum, double term, std::uint64_t times);

}  // namespace lorvic_author
