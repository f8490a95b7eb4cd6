// The normal distribution against reference values, and the deflated
// Sharpe ratio against the same formula computed here another way.
#include "lorvic_author/deflated_sharpe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using lorvic_author::normal_cdf;
using lorvic_author::normal_quantile;

struct Reference {
  double at;
  double value;
};

// Within `ulps` units in the last place of `want`.
void expect_close(double got, double want, double ulps, double at) {
  if (want == 0.0) {
    EXPECT_EQ(got, 0.0) << at;
    return;
  }
  EXPECT_LE(std::abs(got - want), ulps * std::numeric_limits<double>::epsilon() * std::abs(want))
      << "at " << at << ": " << got << " against " << want;
}

// Phi(x) of the double x, to 21 digits (mpmath at 60 digits).
TEST(NormalDistribution, CdfMatchesReferenceValues) {
  const Reference table[] = {
      {-37.5, 4.60535300958195484383e-308}, {-30, 4.90671392714818705953e-198},
      {-20, 2.75362411860623369508e-89},    {-10, 7.61985302416052606597e-24},
      {-8.5, 9.47953482220331835415e-18},   {-5, 2.86651571879193911674e-7},
      {-3, 0.00134989803163009452665},      {-2, 0.0227501319481792072003},
      {-1.5, 0.0668072012688580660045},     {-1, 0.158655253931457051415},
      {-0.5, 0.308537538725986896362},      {-0.25, 0.401293674317076275759},
      {-1e-3, 0.499601057786088937407},     {0, 0.5},
      {0.3, 0.617911422188952633072},       {1, 0.841344746068542948585},
      {1.96, 0.975002104851779563787},      {2.5, 0.993790334674223864833},
      {5, 0.999999713348428120806},         {8, 0.999999999999999377904},
  };
  for (const Reference& r : table) expect_close(normal_cdf(r.at), r.value, 4.0, r.at);
  EXPECT_EQ(normal_cdf(-50.0), 0.0);
  EXPECT_EQ(normal_cdf(50.0), 1.0);
  EXPECT_TRUE(std::isnan(normal_cdf(std::nan(""))));
}

// Phi^-1(p) of the double p, to 21 digits (mpmath at 60 digits, solved
// for p itself, not the decimal it was written as).
TEST(NormalDistribution, QuantileMatchesReferenceValues) {
  const Reference table[] = {
      {1e-300, -37.0470962993611992365},
      {1e-100, -21.2734535609653242942},
      {1e-20, -9.26234008979840757957},
      {1e-10, -6.3613409024040561991},
      {1e-5, -4.26489079392282461023},
      {0.001, -3.09023230616781353536},
      {0.01, -2.32634787404084109308},
      {0.02425, -1.9729610513118848376},
      {0.025, -1.95996398454005421178},
      {0.1, -1.28155156554460043533},
      {0.25, -0.674489750196081743202},
      {0.4, -0.253347103135799741325},
      {0.5, 0.0},
      {0.6, 0.253347103135799741325},
      {0.9, 1.28155156554460059349},
      {0.975, 1.9599639845400538556},
      {0.99, 2.32634787404084076764},
      {0.999, 3.09023230616781327776},
      {0.99999, 4.26489079392384076995},
  };
  for (const Reference& r : table) expect_close(normal_quantile(r.at), r.value, 4.0, r.at);
  EXPECT_EQ(normal_quantile(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(normal_quantile(1.0), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(normal_quantile(-0.1)));
  EXPECT_TRUE(std::isnan(normal_quantile(1.5)));
  // The two are inverses over the lower half, where Phi keeps every digit
  // (above it, 1 - Phi(x) keeps ever fewer, and x can be told no better).
  for (double x = -30.0; x <= 0.0; x += 0.37)
    expect_close(normal_quantile(normal_cdf(x)), x, 64.0, x);
}

lorvic_author::ReturnStatistics with_sharpe(double sharpe) {
  lorvic_author::ReturnStatistics s;
  s.count = 101;
  s.sharpe = sharpe;
  s.skewness = 0.5;
  s.kurtosis = 4.0;
  return s;
}

// The formula again, with Phi from the C library's erfc and its inverse by
// bisection.
double plain_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double plain_quantile(double p) {
  double lo = -40.0, hi = 40.0;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    (plain_cdf(mid) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Three Sharpe ratios 0.1, 0.3, 0.2 (and a candidate without one): N = 3,
// V = (0.01 + 0.01 + 0) / 2 = 0.01; the best (0.3) has skewness 0.5,
// kurtosis 4 and 101 returns. mpmath at 50 digits gives SR0 =
// 0.085280449615069480444 and DSR = 0.98750812392443718150.
TEST(DeflatedSharpe, OfAHandCheckedTable) {
  std::vector<lorvic_author::ReturnStatistics> s = {
      with_sharpe(0.1), with_sharpe(0.3), with_sharpe(0.2), {}};
  const lorvic_author::DeflatedSharpe d = lorvic_author::deflated_sharpe(s, 1);
  EXPECT_EQ(d.candidates, 3u);
  EXPECT_NEAR(*d.sharpe_variance, 0.01, 1e-17);
  const double gamma = 0.5772156649015329;
  const double sr0 = 0.1 * ((1 - gamma) * plain_quantile(1 - 1.0 / 3) +
                            gamma * plain_quantile(1 - 1.0 / (3 * std::exp(1.0))));
  EXPECT_NEAR(*d.expected_max, sr0, 1e-12);
  EXPECT_NEAR(*d.expected_max, 0.085280449615069480444, 1e-15);
  const double z = (0.3 - sr0) * std::sqrt(100.0) / std::sqrt(1 - 0.5 * 0.3 + 0.75 * 0.09);
  EXPECT_NEAR(*d.probability, plain_cdf(z), 1e-12);
  EXPECT_NEAR(*d.probability, 0.98750812392443718150, 1e-15);

  // A worse best is deflated further; the figures it cannot have are absent.
  EXPECT_LT(*lorvic_author::deflated_sharpe(s, 0).probability, *d.probability);
  EXPECT_FALSE(lorvic_author::deflated_sharpe(s, 3).probability.has_value());
  EXPECT_TRUE(lorvic_author::deflated_sharpe(s, 3).expected_max.has_value());
  s.resize(1);
  EXPECT_FALSE(lorvic_author::deflated_sharpe(s, 0).expected_max.has_value());
}

}  // namespace
