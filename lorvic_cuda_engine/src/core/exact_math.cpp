#include "lorvic_cuda_engine/exact_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace lorvic {
namespace {

// ln 2 as a head with its low 32 bits zero (so k * head is exact for every
// exponent k a double has) and the rest.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kInvLn2 = 1.44269504088896338700e+00;

// 2^k for a normal exponent, built from its bits.
double power_of_two(int k) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

}  // namespace

double exact_exp(double x) {
  // Beyond these e^x rounds to +inf or to 0.
  constexpr double kOverflow = 7.09782712893383973096e+02;
  constexpr double kUnderflow = -7.45133219101941108420e+02;
  // Minimax coefficients of R(r) = r (e^r + 1) / (e^r - 1) = 2 + r^2/6 - ...
  // on [-ln2/2, ln2/2], error below 2^-59.
  constexpr double P1 = 1.66666666666666019037e-01;
  constexpr double P2 = -2.77777777770155933842e-03;
  constexpr double P3 = 6.61375632143793436117e-05;
  constexpr double P4 = -1.65339022054652515390e-06;
  constexpr double P5 = 4.13813679705723846039e-08;

  if (std::isnan(x)) return x;
  if (x > kOverflow) return std::numeric_limits<double>::infinity();
  if (x < kUnderflow) return 0.0;
  const double a = x < 0.0 ? -x : x;
  if (a < 0x1p-28) return 1.0 + x;  // 1 + x is e^x rounded, and inexact

  // x = k ln2 + r, |r| <= ln2/2, with r carried as hi - lo.
  int k = 0;
  double hi = x;
  double lo = 0.0;
  if (a > 0.5 * kLn2Hi) {
    k = static_cast<int>(x * kInvLn2 + (x < 0.0 ? -0.5 : 0.5));
    const double dk = static_cast<double>(k);
    hi = x - dk * kLn2Hi;  // exact: dk * kLn2Hi is, and hi lies close to x
    lo = dk * kLn2Lo;
  }
  const double r = hi - lo;
  // e^r = 1 + 2r / (R(r) - r) = 1 + r + r c / (2 - c) with c = r - (R - 2).
  const double t = r * r;
  const double c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
  if (k == 0) return 1.0 - ((r * c) / (c - 2.0) - r);
  const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  // y is in [1/2, 2): scale by 2^k, exactly while the result stays normal;
  // below that a single multiplication rounds it once into the subnormals.
  if (k >= -1021) {
    if (k == 1024) return y * 2.0 * power_of_two(1023);
    return y * power_of_two(k);
  }
  return y * power_of_two(k + 1000) * 0x1p-1000;
}

double exact_log(double x) {
  // Minimax coefficients of (log(1+f) - log(1-f) - 2s) / s, s = f/(2+f),
  // as a series in s^2 on [0, 0.1716^2], error below 2^-58.45.
  constexpr double Lg1 = 6.666666666666735130e-01;
  constexpr double Lg2 = 3.999999999940941908e-01;
  constexpr double Lg3 = 2.857142874366239149e-01;
  constexpr double Lg4 = 2.222219843214978396e-01;
  constexpr double Lg5 = 1.818357216161805012e-01;
  constexpr double Lg6 = 1.531383769920937332e-01;
  constexpr double Lg7 = 1.479819860511658591e-01;

  if (std::isnan(x)) return x;
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == std::numeric_limits<double>::infinity()) return x;

  int k = 0;
  if (x < std::numeric_limits<double>::min()) {
    x *= 0x1p54;  // exact: subnormals become normal
    k = -54;
  }
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  k += static_cast<int>(bits >> 52) - 1023;
  // The top 20 bits of the fraction decide the reduction; a mantissa above
  // about sqrt 2 is halved, so x = 2^k (1 + f) with sqrt(2)/2 <= 1 + f < sqrt 2.
  const auto top = static_cast<std::uint32_t>(bits >> 32) & 0x000fffffu;
  const bool halve = top >= 0x6a09cu;
  if (halve) ++k;
  bits = (bits & 0x000fffffffffffffull) | (static_cast<std::uint64_t>(halve ? 0x3fe : 0x3ff) << 52);
  const double f = std::bit_cast<double>(bits) - 1.0;  // exact
  const double dk = static_cast<double>(k);

  if (((top + 2u) & 0x000fffffu) < 3u) {
    // |f| < 2^-20: three terms of the series suffice.
    if (f == 0.0) return k == 0 ? 0.0 : dk * kLn2Hi + dk * kLn2Lo;
    const double r = f * f * (0.5 - 0.33333333333333333 * f);
    if (k == 0) return f - r;
    return dk * kLn2Hi - ((r - dk * kLn2Lo) - f);
  }
  // log(1+f) = f - s (f - R) = f - (f^2/2 - s (f^2/2 + R)), R the series;
  // the second form keeps more bits where f is largest.
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  const double r = t2 + t1;
  if (top >= 0x6147au && top <= 0x6b851u) {
    const double hfsq = 0.5 * f * f;
    if (k == 0) return f - (hfsq - s * (hfsq + r));
    return dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
  }
  if (k == 0) return f - s * (f - r);
  return dk * kLn2Hi - ((s * (f - r) - dk * kLn2Lo) - f);
}

}  // namespace lorvic
