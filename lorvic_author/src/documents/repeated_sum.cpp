#include "lorvic_author/repeated_sum.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace lorvic_author {
namespace {

constexpr std::int64_t kTop = std::int64_t{1} << 53;     // 2^53: a binade's end in its grid steps
constexpr std::int64_t kBottom = std::int64_t{1} << 52;  // 2^52: its start

// The exponent e of a normal |x| in [2^(e-1), 2^e).
int binade_of(double x) {
  return static_cast<int>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7ff) - 1022;
}

// How many additions of a grid step `m` (m != 0) keep a sum of `a` grid
// steps (in [2^52, 2^53)) within its binade with half a step to spare on
// either side, so that the exact sums round on the binade's grid.
std::uint64_t steps_within(std::int64_t a, std::int64_t m) {
  if (m > 0) {
    // The last step may start at a <= 2^53 - 1 - m.
    const std::int64_t room = kTop - 1 - m - a;
    return room < 0 ? 0 : static_cast<std::uint64_t>(room / m) + 1;
  }
  const std::int64_t room = a - (kBottom + 1 - m);
  return room < 0 ? 0 : static_cast<std::uint64_t>(room / -m) + 1;
}

// 2^p for |p| < 1000, exactly.
double power_of_two(int p) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + p) << 52);
}

}  // namespace

double add_repeated(double sum, double term, std::uint64_t times) {
  while (times > 0) {
    const double next = sum + term;
    --times;
    if (next == sum || !std::isfinite(next)) {
      // No addition moves the sum any more (stuck, or not a number, or an
      // infinity that stays one), unless it was a zero's sign: once more
      // settles that, and then nothing changes.
      return times > 0 ? next + term : next;
    }
    sum = next;
    if (times == 0 || sum == 0.0 || !(std::fabs(term) < std::fabs(sum) / 2)) continue;
    const int e = binade_of(std::fabs(sum));
    // Far from the ends of the range (scalings stay normal), else one at a time.
    if (e < -900 || e > 900) continue;
    // The sum and the term in grid steps 2^(e - 53) of the sum's binade:
    // both exact (the term is smaller than the sum, so no overflow; and the
    // scaling is by a power of two).
    const double up = power_of_two(53 - e);
    const double t = term * up;
    // The nearest whole number of grid steps (t - its truncation is exact).
    const auto truncated = static_cast<std::int64_t>(t);
    const double fraction = t - static_cast<double>(truncated);
    if (std::fabs(fraction) == 0.5) continue;  // halfway: rounds to even, one at a time
    const std::int64_t whole = truncated + (fraction > 0.5 ? 1 : 0) - (fraction < -0.5 ? 1 : 0);
    const bool negative = sum < 0.0;
    const auto a = static_cast<std::int64_t>(std::fabs(sum) * up);
    const std::int64_t m = negative ? -whole : whole;
    if (m == 0) continue;
    std::uint64_t take = steps_within(a, m);
    if (take > times) take = times;
    if (take == 0) continue;
    const std::int64_t moved = a + static_cast<std::int64_t>(take) * m;
    const double magnitude = static_cast<double>(moved) * power_of_two(e - 53);
    sum = negative ? -magnitude : magnitude;
    times -= take;
  }
  return sum;
}

}  // namespace lorvic_author
