#include "lorvic_author/deflated_sharpe.h"

#include <cmath>
#include <limits>

#include "lorvic_author/output.h"
#include "lorvic_cuda_engine/exact_math.h"

namespace lorvic_author {
namespace {

constexpr double kSqrtTwoPi = 2.50662827463100050242;
constexpr double kEulerGamma = 0.57721566490153286061;
constexpr double kE = 2.71828182845904523536;

// The density exp(-x^2 / 2) / sqrt(2 pi), with x split into a part whose
// square is exact and the rest, so that rounding x^2 costs nothing in the tail.
double normal_pdf(double x) {
  const double head = std::trunc(x * 16.0) / 16.0;
  const double rest = (x - head) * (x + head);
  return lorvic::exact_exp(-head * head * 0.5) * lorvic::exact_exp(-rest * 0.5) / kSqrtTwoPi;
}

// Phi(x) for x <= 0, to a few units in the last place of the value.
double lower_tail(double x) {
  const double a = -x;
  if (a < 0.5) {
    // Phi(x) = 1/2 + phi(x) (x + x^3/3 + x^5/(3 5) + ...): every term of one
    // sign, and 1/2 at most a third larger than the result here.
    double term = x;
    double sum = x;
    for (int k = 1; k < 200; ++k) {
      term = term * x * x / (2.0 * k + 1.0);
      const double next = sum + term;
      if (next == sum) break;
      sum = next;
    }
    return 0.5 + normal_pdf(x) * sum;
  }
  // Laplace's continued fraction Phi(-a) = phi(a) / (a + 1/(a + 2/(a + ...))),
  // evaluated from the bottom up (stable), deep enough for a >= 0.5.
  const auto depth = static_cast<int>(10.0 + 600.0 / (a * a));
  double t = a;
  for (int n = depth; n >= 1; --n) t = a + n / t;
  return normal_pdf(a) / t;
}

// A first guess at Phi^-1(p), 0 < p <= 1/2, within about 1e-9 (P. J.
// Acklam's rational approximations).
double quantile_guess(double p) {
  constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                          1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                          6.680131188771972e+01, -1.328068155288572e+01};
  constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                          -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                          3.754408661907416e+00};
  if (p < 0.02425) {
    const double q = std::sqrt(-2.0 * lorvic::exact_log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  const double q = p - 0.5;
  const double r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// Phi^-1(p) for 0 < p <= 1/2: the guess, then Halley steps against the
// lower tail (full relative precision there) until a step changes nothing.
double lower_quantile(double p) {
  double x = quantile_guess(p);
  for (int k = 0; k < 8; ++k) {
    const double u = (lower_tail(x) - p) / normal_pdf(x);
    const double next = x - u / (1.0 + x * u * 0.5);
    if (next == x) break;
    x = next;
  }
  return x;
}

}  // namespace

double normal_cdf(double x) {
  if (std::isnan(x)) return x;
  if (x < -40.0) return 0.0;
  if (x > 40.0) return 1.0;
  return x <= 0.0 ? lower_tail(x) : 1.0 - lower_tail(-x);
}

double normal_quantile(double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return std::numeric_limits<double>::quiet_NaN();
  if (p == 0.0) return -std::numeric_limits<double>::infinity();
  if (p == 1.0) return std::numeric_limits<double>::infinity();
  // 1 - p is exact for p >= 1/2: the upper half is the lower one mirrored.
  return p <= 0.5 ? lower_quantile(p) : -lower_quantile(1.0 - p);
}

DeflatedSharpe deflated_sharpe(std::span<const ReturnStatistics> statistics,
                               std::optional<std::size_t> best) {
  DeflatedSharpe d;
  double sum = 0.0;
  for (const ReturnStatistics& s : statistics) {
    if (!s.sharpe) continue;
    ++d.candidates;
    sum += *s.sharpe;
  }
  if (d.candidates < 2) return d;
  const auto n = static_cast<double>(d.candidates);
  const double mean = sum / n;
  double squares = 0.0;
  for (const ReturnStatistics& s : statistics) {
    if (s.sharpe) squares += (*s.sharpe - mean) * (*s.sharpe - mean);
  }
  const double variance = squares / (n - 1.0);
  d.sharpe_variance = variance;
  const double expected_max =
      std::sqrt(variance) * ((1.0 - kEulerGamma) * normal_quantile(1.0 - 1.0 / n) +
                             kEulerGamma * normal_quantile(1.0 - 1.0 / (n * kE)));
  d.expected_max = expected_max;
  if (!best || *best >= statistics.size()) return d;
  const ReturnStatistics& b = statistics[*best];
  if (!b.sharpe || !b.skewness || !b.kurtosis || b.count < 2) return d;
  const double sr = *b.sharpe;
  const double spread = 1.0 - *b.skewness * sr + (*b.kurtosis - 1.0) / 4.0 * sr * sr;
  if (!(spread > 0.0)) return d;
  const double t = static_cast<double>(b.count);
  d.probability = normal_cdf((sr - expected_max) * std::sqrt(t - 1.0) / std::sqrt(spread));
  return d;
}

canonical_json::Value deflated_sharpe_to_json(const DeflatedSharpe& d) {
  using canonical_json::Value;
  canonical_json::Object o;
  o["candidates"] = Value::unsigned_int(d.candidates);
  o["expectedMaxSharpe"] = optional_number(d.expected_max);
  o["probability"] = optional_number(d.probability);
  o["sharpeVariance"] = optional_number(d.sharpe_variance);
  return Value(std::move(o));
}

}  // namespace lorvic_author
