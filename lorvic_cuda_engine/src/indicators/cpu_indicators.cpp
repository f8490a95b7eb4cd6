// Technical indicators over a bar list. Every function recomputes its window
// from the bars on each call; sums run in index order from the oldest bar so
// that results are reproducible to the last bit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "cpu_runs.h"
#include "lorvic_cuda_engine/indicators.h"

namespace lorvic {
namespace {

// Floor for divisors that may reach zero, and the limit at or below which a total of weights,
// flows or moves counts as empty.
constexpr double kGuard = 1e-12;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Used mostly to turn a zero period into the smallest one a formula can work with.
std::uint64_t at_least(std::uint64_t p, std::uint64_t floor) { return p < floor ? floor : p; }

// First bar of the window of p bars ending at n (all bars while warming up).
std::size_t window_start(std::size_t n, std::uint64_t p) {
  // Testing n + 1 < p first keeps the unsigned subtraction from wrapping. With p = 5, bar 2 gives
  // 0 and bar 9 gives 5, so the window is bars 5 to 9. Requires p >= 1, or the start would lie
  // past n.
  return n + 1 < p ? 0 : static_cast<std::size_t>(n + 1 - p);
}

// Clamps without touching NaN: a NaN input stays NaN.
double clamp_keep_nan(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// NaN in any of the three prices carries through to the result.
double typical_price(const Bar& bar) { return (bar.high + bar.low + bar.close) / 3.0; }

// std::fmax and std::fmin without a library call when the answer is plain:
// of two distinct numbers the larger (smaller) one. Ties, signed zeros and
// NaNs are left to the library functions themselves.
double fmax_of(double a, double b) {
  // Both comparisons are false for a NaN or a tie, which is what sends those cases to the library
  // call below.
  if (a > b) return a;
  if (b > a) return b;
  return std::fmax(a, b);
}

double fmin_of(double a, double b) {
  if (a < b) return a;
  if (b < a) return b;
  return std::fmin(a, b);
}

// Largest of the three ranges; a NaN term drops out of the maximum.
double true_range(Bars bars, std::size_t k) {
  // Bar 0 has no predecessor and uses its own close. Elsewhere the previous close brings gaps into
  // the range: high 12, low 10 and previous close 7 give terms 2, 5 and 3, so the range is 5.
  const double pc = k == 0 ? bars[0].close : bars[k - 1].close;
  const Bar& bar = bars[k];
  return fmax_of(fmax_of(bar.high - bar.low, std::fabs(bar.high - pc)), std::fabs(bar.low - pc));
}

// Highest high / lowest low over bars [first, last], NaN ignored.
double highest_high(Bars bars, std::size_t first, std::size_t last) {
  // Starting from minus infinity means the first real high replaces it; if every high is NaN,
  // minus infinity is returned.
  double h = -kInf;
  for (std::size_t k = first; k <= last; ++k) h = fmax_of(h, bars[k].high);
  return h;
}

double lowest_low(Bars bars, std::size_t first, std::size_t last) {
  double l = kInf;
  for (std::size_t k = first; k <= last; ++k) l = fmin_of(l, bars[k].low);
  return l;
}

// Linearly weighted mean of close over the window of p bars ending at n.
double weighted_close(Bars bars, std::size_t n, std::uint64_t p) {
  const std::size_t first = window_start(n, p);
  double num = 0.0;
  double den = 0.0;
  for (std::size_t k = first; k <= n; ++k) {
    // Weights run 1, 2, 3 and so on from the oldest bar, and restart at 1 for a shortened warm-up
    // window. Closes 10, 20, 30 give (10 + 40 + 90) / 6 = 23.33.
    const double w = static_cast<double>(k - first + 1);
    num += w * bars[k].close;
    den += w;
  }
  return den > 0.0 ? num / den : bars[n].close;
}

// +DI and -DI for bar t (t >= 1) with DI period d.
struct DiPair {
  double plus;
  double minus;
};

DiPair di_at(Bars bars, std::size_t t, std::uint64_t d) {
  // The loop looks back one bar, so the window may not start before bar 1.
  const std::size_t first = std::max<std::size_t>(1, window_start(t, d));
  double plus_dm = 0.0;
  double minus_dm = 0.0;
  double tr = 0.0;
  for (std::size_t k = first; k <= t; ++k) {
    const double up = bars[k].high - bars[k - 1].high;
    const double down = bars[k - 1].low - bars[k].low;
    // At most one side gains per bar, the one with the larger positive move. With up = 3 and down
    // = 1 only plus_dm grows, by 3; equal moves add to neither.
    plus_dm += up > down && up > 0.0 ? up : 0.0;
    minus_dm += down > up && down > 0.0 ? down : 0.0;
    tr += true_range(bars, k);
  }
  // A window without any range would divide by zero; the floor makes both values 0 there.
  // Otherwise each is a percentage of the range: plus_dm 6 over a range of 20 gives 30.
  const double den = std::fmax(tr, kGuard);
  return {100.0 * plus_dm / den, 100.0 * minus_dm / den};
}

// Follows the same steps as ema, but in float from the first close on. Computing in double and
// narrowing at the end would round differently and change the MACD results.
float ema_f32_value(Bars bars, std::size_t n, std::uint64_t p) {
  if (p == 0 || n + 1 < p) return static_cast<float>(bars[n].close);
  const float alpha = 2.0f / (static_cast<float>(p) + 1.0f);
  const std::size_t first = n + 1 - p;
  float c = static_cast<float>(bars[first].close);
  for (std::size_t k = first + 1; k <= n; ++k)
    c = c * (1.0f - alpha) + static_cast<float>(bars[k].close) * alpha;
  return c;
}

// While an average is still warming up it equals the close, so before either window fills the
// difference is 0. Between the two, the line is the fast average minus the close.
float macd_value(Bars bars, std::size_t n, std::uint64_t f, std::uint64_t s) {
  return ema_f32_value(bars, n, at_least(f, 1)) - ema_f32_value(bars, n, at_least(s, 1));
}

// The mean of the closes of bars [first, n] and their population standard
// deviation about it.
struct MeanSigma {
  double mean;
  double sigma;
};

MeanSigma close_mean_sigma(Bars bars, std::size_t first, std::size_t n) {
  // Requires first <= n, so the count is at least 1 and both divisions are defined.
  const double count = static_cast<double>(n - first + 1);
  double sum = 0.0;
  for (std::size_t k = first; k <= n; ++k) sum += bars[k].close;
  const double mean = sum / count;
  double sq = 0.0;
  // The second pass needs the finished mean. Closes 2, 4, 6 have mean 4 and squared deviations
  // adding to 8, so sigma is sqrt(8 / 3) = 1.633; the divisor is the count, not the count less
  // one.
  for (std::size_t k = first; k <= n; ++k) {
    const double d = bars[k].close - mean;
    sq += d * d;
  }
  return {mean, std::sqrt(sq / count)};
}

}  // namespace

// ---- Moving averages of close -------------------------------------------

double sma(Bars bars, std::size_t n, std::uint64_t p) {
  // Until p bars exist the average is the bar's own close. A period of 0 passes this test, sums
  // nothing and yields 0 / 0, a NaN, which sma_run reproduces by calling this function.
  if (n + 1 < p) return bars[n].close;
  double sum = 0.0;
  for (std::size_t k = n + 1 - p; k <= n; ++k) sum += bars[k].close;
  return sum / static_cast<double>(p);
}

// The average is seeded with the oldest close of the window, so only the last p bars matter and no
// state carries over from earlier bars. With p = 3, alpha is 0.5 and closes 10, 20, 40 give 10,
// 15, 27.5. The ema lanes below repeat these operations exactly, so a change here must be made
// there too.
double ema(Bars bars, std::size_t n, std::uint64_t p) {
  if (p == 0 || n + 1 < p) return bars[n].close;
  const double alpha = 2.0 / (static_cast<double>(p) + 1.0);
  const std::size_t first = n + 1 - p;
  double c = bars[first].close;
  for (std::size_t k = first + 1; k <= n; ++k) c = c * (1.0 - alpha) + bars[k].close * alpha;
  return c;
}

// Unlike ema, this runs over the entire history: the mean of the first p closes is the seed, and
// every later close is blended in with weight 1 / p. With p = 3, closes 3, 6, 9, 12 seed 6 and
// then give (6 * 2 + 12) / 3 = 8. The cost therefore grows with n, which rma_series avoids.
double rma(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t pp = at_least(p, 1);
  if (n + 1 < pp) return bars[n].close;
  const double count = static_cast<double>(pp);
  double value = 0.0;
  for (std::size_t k = 0; k < pp; ++k) value += bars[k].close;
  value = value / count;
  for (std::size_t k = pp; k <= n; ++k) value = (value * (count - 1.0) + bars[k].close) / count;
  return value;
}

double wma(Bars bars, std::size_t n, std::uint64_t p) {
  return weighted_close(bars, n, at_least(p, 1));
}

// Takes twice the half-period weighted mean less the full-period one at each bar, then smooths
// these values with a weighted mean over the square root of the period. For p = 16 the periods are
// 8, 16 and 4. Raising h and q to 1 keeps small periods usable.
double hma(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t pp = at_least(p, 1);
  const auto q =
      at_least(static_cast<std::uint64_t>(std::floor(std::sqrt(static_cast<double>(pp)))), 1);
  const std::uint64_t h = at_least(pp / 2, 1);
  const std::size_t first = window_start(n, q);
  double num = 0.0;
  double den = 0.0;
  for (std::size_t k = first; k <= n; ++k) {
    // Both inner means shorten their own windows near bar 0, so early bars need no special case.
    const double raw = 2.0 * weighted_close(bars, k, h) - weighted_close(bars, k, pp);
    const double w = static_cast<double>(k - first + 1);
    num += w * raw;
    den += w;
  }
  return den > 0.0 ? num / den : bars[n].close;
}

double alma(Bars bars, std::size_t n, std::uint64_t p) {
  const std::size_t first = window_start(n, at_least(p, 1));
  // The bell is shaped by the actual window length, not by p, so warm-up bars get a proportionally
  // smaller one.
  const double m = static_cast<double>(n - first + 1);
  // The peak sits 85% of the way to the newest bar. For 9 bars the offset is 6.8 and sigma is 1.5,
  // so the bar at position 7 weighs the most.
  const double offset = 0.85 * (m - 1.0);
  const double sigma = std::fmax(m / 6.0, kGuard);
  double num = 0.0;
  double den = 0.0;
  for (std::size_t k = first; k <= n; ++k) {
    const double d = static_cast<double>(k - first) - offset;
    const double w = std::exp(-(d * d) / (2.0 * sigma * sigma));
    num += w * bars[k].close;
    den += w;
  }
  // If the weights add up to nothing usable, the close stands in.
  return den <= kGuard ? bars[n].close : num / den;
}

double vwma(Bars bars, std::size_t n, std::uint64_t p) {
  const std::size_t first = window_start(n, at_least(p, 1));
  double num = 0.0;
  double den = 0.0;
  for (std::size_t k = first; k <= n; ++k) {
    num += bars[k].close * bars[k].volume;
    den += bars[k].volume;
  }
  // Volumes enter with their sign here, hence the absolute value: the fallback is for totals near
  // zero, not for negative ones.
  return std::fabs(den) <= kGuard ? bars[n].close : num / den;
}

double vwap(Bars bars, std::size_t n) {
  double num = 0.0;
  double den = 0.0;
  for (std::size_t k = 0; k <= n; ++k) {
    // fmax also replaces a NaN volume by 0, so such a bar, like one with negative volume, carries
    // no weight.
    const double v = std::fmax(bars[k].volume, 0.0);
    num += typical_price(bars[k]) * v;
    den += v;
  }
  // The average runs from bar 0 without any reset, and stays at the close until some volume has
  // been seen.
  return den <= kGuard ? bars[n].close : num / den;
}

// The volume counterpart of sma, except that a period of 0 acts as 1 here; sma_run has to keep the
// two apart for that reason.
double volume_sma(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t pp = at_least(p, 1);
  if (n + 1 < pp) return bars[n].volume;
  double sum = 0.0;
  for (std::size_t k = n + 1 - pp; k <= n; ++k) sum += bars[k].volume;
  return sum / static_cast<double>(pp);
}

// ---- Oscillators ----------------------------------------------------------

double rsi(Bars bars, std::size_t n, std::uint64_t p) {
  // p changes need p + 1 bars, so bar p is the first with a real value; 50 is the neutral reading
  // before that.
  if (p == 0 || n < p) return 50.0;
  double gain = 0.0;
  double loss = 0.0;
  for (std::size_t k = n + 1 - p; k <= n; ++k) {
    const double d = bars[k].close - bars[k - 1].close;
    // A NaN change fails both tests and adds to neither sum, a behaviour gain_loss_columns must
    // match.
    if (d >= 0.0) {
      gain += d;
    } else if (d < 0.0) {
      loss += -d;
    }
  }
  const double count = static_cast<double>(p);
  // The floor under the average loss lets a window without losses come out near 100 instead of
  // dividing by zero. With p = 4, gains of 3 and losses of 1 have a ratio of 3, so the result is
  // 100 - 100 / 4 = 75.
  return 100.0 - 100.0 / ((gain / count) / std::fmax(loss / count, kGuard) + 1.0);
}

double stochastic_k(Bars bars, std::size_t n, std::uint64_t p) {
  const std::size_t first = window_start(n, at_least(p, 1));
  const double h = highest_high(bars, first, n);
  const double l = lowest_low(bars, first, n);
  // With a high of 110, a low of 100 and a close of 107 the result is 70. The floor handles a
  // window with no range, and the clamp a close outside its own high and low.
  return clamp_keep_nan((bars[n].close - l) / std::fmax(h - l, kGuard) * 100.0, 0.0, 100.0);
}

double williams_r(Bars bars, std::size_t n, std::uint64_t p) {
  const std::size_t first = window_start(n, at_least(p, 1));
  const double h = highest_high(bars, first, n);
  const double l = lowest_low(bars, first, n);
  // Measures down from the high on a scale of -100 to 0: the high 110, low 100 and close 107 give
  // -30.
  return clamp_keep_nan((h - bars[n].close) / std::fmax(h - l, kGuard) * (-100.0), -100.0, 0.0);
}

double cci(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t pp = at_least(p, 1);
  if (n + 1 < pp) return 0.0;
  const std::size_t first = n + 1 - pp;
  const double count = static_cast<double>(pp);
  double sum = 0.0;
  for (std::size_t k = first; k <= n; ++k) sum += typical_price(bars[k]);
  const double mean = sum / count;
  double dev = 0.0;
  // The mean absolute deviation needs the mean of the first loop, so the window is read twice.
  for (std::size_t k = first; k <= n; ++k) dev += std::fabs(typical_price(bars[k]) - mean);
  const double mean_dev = dev / count;
  // If all typical prices are equal, the numerator is 0 or rounding noise and the floor keeps the
  // divisor positive.
  return (typical_price(bars[n]) - mean) / (std::fmax(mean_dev, kGuard) * 0.015);
}

double roc(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t pp = at_least(p, 1);
  if (n < pp) return 0.0;
  // A base that is zero, negative or NaN is replaced by the small guard, so the division is
  // defined but the percentage can be huge.
  const double base = std::fmax(bars[n - pp].close, kGuard);
  return (bars[n].close - base) / base * 100.0;
}

double cmo(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t pp = at_least(p, 1);
  // The oldest change needs a bar before the window, so the first computed bar is p, not p - 1.
  if (n < pp) return 0.0;
  double up = 0.0;
  double down = 0.0;
  for (std::size_t k = n + 1 - pp; k <= n; ++k) {
    const double d = bars[k].close - bars[k - 1].close;
    if (d >= 0.0) {
      up += d;
    } else if (d < 0.0) {
      down += -d;
    }
  }
  // With no movement at all there is no direction to report. Otherwise the result lies between
  // -100 and 100: up 3 and down 1 give 50.
  if (up + down <= kGuard) return 0.0;
  return (up - down) / (up + down) * 100.0;
}

double mfi(Bars bars, std::size_t n, std::uint64_t p) {
  if (n == 0) return 50.0;
  // Each flow is compared with the previous bar, so bar 0 can't be in the window. Warm-up bars use
  // the changes they have instead of returning a constant.
  const std::size_t first = std::max<std::size_t>(1, window_start(n, at_least(p, 1)));
  double pos = 0.0;
  double neg = 0.0;
  for (std::size_t k = first; k <= n; ++k) {
    const double tp = typical_price(bars[k]);
    const double flow = tp * std::fmax(bars[k].volume, 0.0);
    // An unchanged typical price counts as positive flow.
    if (tp >= typical_price(bars[k - 1])) {
      pos += flow;
    } else {
      neg += flow;
    }
  }
  // Without flow on either side the answer is neutral. With flow on one side only, the floor below
  // pushes the ratio to an extreme instead.
  if (pos <= kGuard && neg <= kGuard) return 50.0;
  return clamp_keep_nan(100.0 - 100.0 / (pos / std::fmax(neg, kGuard) + 1.0), 0.0, 100.0);
}

double obv(Bars bars, std::size_t n) {
  // The total starts at 0 on bar 0, and equal or NaN closes leave it as it is. Its level depends
  // on where the bar list begins, so only changes in it carry over between lists.
  double total = 0.0;
  for (std::size_t k = 1; k <= n; ++k) {
    const double v = std::fmax(bars[k].volume, 0.0);
    if (bars[k].close > bars[k - 1].close) {
      total += v;
    } else if (bars[k].close < bars[k - 1].close) {
      total -= v;
    }
  }
  return total;
}

double price_change(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t pp = at_least(p, 1);
  // Checked before the subtraction below, which would wrap for n < pp.
  if (n < pp) return 0.0;
  return bars[n].close - bars[n - pp].close;
}

double close_zscore(Bars bars, std::size_t n, std::uint64_t p) {
  // At least two bars are asked for because a single one has no spread. Bar 0 still gets a window
  // of one, whose sigma of 0 leads to the return of 0.
  const auto [mean, sigma] = close_mean_sigma(bars, window_start(n, at_least(p, 2)), n);
  if (sigma <= 2.220446049250313e-16) return 0.0;
  return (bars[n].close - mean) / sigma;
}

// ---- Volatility and trend -------------------------------------------------

double atr(Bars bars, std::size_t n, std::uint64_t p) {
  // Bar 0 uses its plain high-low range; atr_run sends that bar here for the same reason.
  if (n == 0) return bars[0].high - bars[0].low;
  const std::size_t first = window_start(n, at_least(p, 1));
  double sum = 0.0;
  for (std::size_t k = first; k <= n; ++k) sum += true_range(bars, k);
  // The divisor is the number of bars really summed, so a warm-up value is a mean over fewer bars,
  // not a scaled-down one.
  return sum / static_cast<double>(n - first + 1);
}

// Averages the chosen DI of the last s bars, each of which sums its own d bars again, so the work
// grows with d times s. The window starts at bar 1 or later, as di_at requires.
double directional_index(Bars bars, std::size_t n, std::uint64_t d, std::uint64_t s, bool plus) {
  if (n == 0) return 0.0;
  const std::uint64_t dd = at_least(d, 1);
  const std::size_t first = std::max<std::size_t>(1, window_start(n, at_least(s, 1)));
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t t = first; t <= n; ++t) {
    const DiPair di = di_at(bars, t, dd);
    sum += plus ? di.plus : di.minus;
    ++count;
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

double adx(Bars bars, std::size_t n, std::uint64_t d, std::uint64_t s) {
  if (n == 0) return 0.0;
  const std::uint64_t dd = at_least(d, 1);
  const std::size_t first = std::max<std::size_t>(1, window_start(n, at_least(s, 1)));
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t t = first; t <= n; ++t) {
    const DiPair di = di_at(bars, t, dd);
    // Direction is dropped and only the imbalance remains: +DI 30 and -DI 10 give 20 / 40 * 100 =
    // 50. The per-bar values are then averaged with equal weights.
    sum += std::fabs(di.plus - di.minus) / std::fmax(di.plus + di.minus, kGuard) * 100.0;
    ++count;
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

double bollinger_band(Bars bars, std::size_t n, std::uint64_t p, bool lower, double k) {
  const std::uint64_t pp = at_least(p, 1);
  // During warm-up both bands equal the close, so the band has no width until the window is full.
  if (n + 1 < pp) return bars[n].close;
  const auto [mean, sigma] = close_mean_sigma(bars, n + 1 - pp, n);
  return lower ? mean - k * sigma : mean + k * sigma;
}

double keltner_channel(Bars bars, std::size_t n, std::uint64_t p, bool lower, double k) {
  const double middle = ema(bars, n, p);
  // A negative or NaN width counts as 0, which keeps the lower channel from rising above the upper
  // one. The average and the range share the period p.
  const double offset = std::fmax(k, 0.0) * atr(bars, n, p);
  return lower ? middle - offset : middle + offset;
}

double supertrend_envelope(Bars bars, std::size_t n, std::uint64_t p, bool lower, double k) {
  // Only the envelope of this one bar is formed, around the middle of its high and low; no
  // direction or earlier band is carried along.
  const double offset = std::fmax(k, 0.0) * atr(bars, n, p);
  const double mid = (bars[n].high + bars[n].low) / 2.0;
  return lower ? mid - offset : mid + offset;
}

double donchian_high(Bars bars, std::size_t n, std::uint64_t p) {
  if (n == 0) return bars[0].high;
  const std::uint64_t pp = at_least(p, 1);
  // The window is the p bars before n, leaving bar n out, so the current bar can exceed the
  // channel. For n = 10 and p = 3 it covers bars 7 to 9.
  const std::size_t first = n < pp ? 0 : static_cast<std::size_t>(n - pp);
  return highest_high(bars, first, n - 1);
}

double donchian_low(Bars bars, std::size_t n, std::uint64_t p) {
  if (n == 0) return bars[0].low;
  const std::uint64_t pp = at_least(p, 1);
  // Same window as donchian_high; the two must change together to describe one channel.
  const std::size_t first = n < pp ? 0 : static_cast<std::size_t>(n - pp);
  return lowest_low(bars, first, n - 1);
}

double parabolic_sar(Bars bars, std::size_t n, double start, double increment, double maximum) {
  if (n == 0) return bars[0].low;
  constexpr std::size_t kMaxSteps = 120;
  // Start and increment have a small positive minimum, and the cap is never below the start, so
  // the acceleration can only grow from a0 towards amax.
  const double a0 = std::fmax(start, 0.001);
  const double inc = std::fmax(increment, 0.001);
  const double amax = std::fmax(maximum, a0);

  // The walk covers at most 120 steps, which bounds the cost. Past bar 120 each n starts from a
  // different bar, so the value for n can't be carried forward to get the one for n + 1.
  const std::size_t b = n < kMaxSteps ? 0 : n - kMaxSteps;
  // The first bar's body picks the initial direction; the stop starts at its far end and the
  // extreme point at the other.
  bool is_long = bars[b].open <= bars[b].close;
  double sar = is_long ? bars[b].low : bars[b].high;
  double ep = is_long ? bars[b].high : bars[b].low;
  double a = a0;

  for (std::size_t i = b + 1; i <= n; ++i) {
    // Moves the stop a fraction of the way to the extreme point: from 100 towards 110 with a =
    // 0.02 it reaches 100.2.
    double c = sar + a * (ep - sar);
    const double next_a = std::fmin(a + inc, amax);
    if (is_long) {
      // A long stop may not rise above the lows of the two bars before it; the test on i keeps the
      // second index from wrapping at bar 1.
      c = std::fmin(c, bars[i - 1].low);
      if (i >= 2) c = std::fmin(c, bars[i - 2].low);
      if (c > bars[i].low) {
        // On a reversal the old extreme becomes the stop, so `sar` must be assigned before `ep` is
        // overwritten. Acceleration starts afresh.
        sar = ep;
        ep = bars[i].low;
        a = a0;
        is_long = false;
      } else {
        sar = c;
        if (bars[i].high > ep) {
          // Acceleration grows only when a new extreme is set, not on each bar.
          ep = bars[i].high;
          a = next_a;
        }
      }
    } else {
      // The mirror image for a short position: the stop stays at or above the two previous highs
      // and flips when the bar's high passes it.
      c = std::fmax(c, bars[i - 1].high);
      if (i >= 2) c = std::fmax(c, bars[i - 2].high);
      if (c < bars[i].high) {
        sar = ep;
        ep = bars[i].high;
        a = a0;
        is_long = true;
      } else {
        sar = c;
        if (bars[i].low < ep) {
          ep = bars[i].low;
          a = next_a;
        }
      }
    }
  }
  return sar;
}

double linreg(Bars bars, std::size_t n, std::uint64_t p, std::uint64_t o) {
  const std::uint64_t pp = at_least(p, 2);
  // The offset moves the whole fitted window back by o bars. An offset beyond the history lands on
  // bar 0, where the window can't be full, so its close is returned.
  const std::size_t j = o > n ? 0 : static_cast<std::size_t>(n - o);
  if (j + 1 < pp) return bars[j].close;
  const std::size_t first = j + 1 - pp;
  const double count = static_cast<double>(pp);
  double sum = 0.0;
  for (std::size_t k = first; k <= j; ++k) sum += bars[k].close;
  const double y_mean = sum / count;
  // Positions are 0 to count - 1 from the oldest bar, so their mean needs no loop.
  const double x_mean = (count - 1.0) / 2.0;
  double sxx = 0.0;
  double sxy = 0.0;
  for (std::size_t k = first; k <= j; ++k) {
    const double dx = static_cast<double>(k - first) - x_mean;
    sxx += dx * dx;
    sxy += dx * (bars[k].close - y_mean);
  }
  if (std::fabs(sxx) <= kGuard) return y_mean;
  // Reads the fitted line at the newest position of the window. Closes 1, 2, 6 have mean 3, sxx =
  // 2 and sxy = 5, so the result is 3 + 2.5 * 1 = 5.5.
  return y_mean + (sxy / sxx) * (count - 1.0 - x_mean);
}

// ---- MACD family (32-bit) -------------------------------------------------

double ema_f32(Bars bars, std::size_t n, std::uint64_t p) {
  // Widening to double is exact, so the float result arrives unchanged.
  return static_cast<double>(ema_f32_value(bars, n, p));
}

double macd_line(Bars bars, std::size_t n, std::uint64_t f, std::uint64_t s) {
  return static_cast<double>(macd_value(bars, n, f, s));
}

double macd_signal_line(Bars bars, std::size_t n, std::uint64_t f, std::uint64_t s,
                        std::uint64_t g) {
  const std::uint64_t gg = at_least(g, 1);
  // With fewer than g bars there is nothing to smooth, and the signal equals the MACD line.
  if (n + 1 < gg) return static_cast<double>(macd_value(bars, n, f, s));
  const float beta = 2.0f / (static_cast<float>(gg) + 1.0f);
  const std::size_t first = n + 1 - gg;
  // Seeded like ema, with the oldest MACD value of the window. Every step computes both averages
  // anew, so a call costs about g times (f + s) bar reads.
  float value = macd_value(bars, first, f, s);
  for (std::size_t k = first + 1; k <= n; ++k)
    value = macd_value(bars, k, f, s) * beta + value * (1.0f - beta);
  return static_cast<double>(value);
}

// ---- Crossing test --------------------------------------------------------

bool price_crosses_ma(Bars bars, std::size_t n, std::uint64_t p, MovingAverage average,
                      bool above) {
  if (n == 0) return false;
  // The average is evaluated at both bars, each with its own window, so n must be at least 1.
  const double prev_avg = average(bars, n - 1, p);
  const double avg = average(bars, n, p);
  const double prev = bars[n - 1].close;
  const double cur = bars[n].close;
  // Touching the average on the previous bar still counts as being on the old side: 10 against 10,
  // then 11 against 10.5, is a cross above. The current bar has to be strictly beyond it. Any NaN
  // makes the test false.
  return above ? prev <= prev_avg && cur > avg : prev >= prev_avg && cur < avg;
}

// ---- Runs ------------------------------------------------------------------

namespace detail {
namespace {

// Bars per block of lanes: enough independent chains to keep the
// floating-point units busy while each chain waits on its own latency.
constexpr std::size_t kLanes = 16;

// Lane j sums window[j .. j + len - 1] from +0.0 in index order, as the
// scalar loops do.
template <std::size_t M>
void window_sums(const double* window, std::size_t len, double* sums) {
  // The bar loop is outside and the lane loop inside, so each lane is its own chain of additions
  // in index order. Summing one lane from its neighbour's total would be quicker but would round
  // differently.
  double s[M] = {};
  for (std::size_t k = 0; k < len; ++k)
    for (std::size_t j = 0; j < M; ++j) s[j] += window[k + j];
  for (std::size_t j = 0; j < M; ++j) sums[j] = s[j];
}

// For a last block narrower than kLanes. It adds in the same order as window_sums, so a bar's
// value does not depend on which block it falls in.
void window_sums_tail(const double* window, std::size_t len, std::size_t m, double* sums) {
  for (std::size_t j = 0; j < m; ++j) {
    double s = 0.0;
    for (std::size_t k = 0; k < len; ++k) s += window[k + j];
    sums[j] = s;
  }
}

// Calls `block(j, m)` for lanes j .. j + m - 1 of the full-window bars
// first + j, in blocks of at most kLanes.
template <class Block>
void in_blocks(std::size_t j, std::size_t count, Block block) {
  // From j = 3 with count = 40 the blocks are (3, 16), (19, 16) and (35, 5). If j has already
  // reached count, `block` is never called.
  while (j < count) {
    const std::size_t m = std::min(kLanes, count - j);
    block(j, m);
    j += m;
  }
}

// The sums over the p bars ending at first + j, for lanes j .. j + m - 1.
// REQUIRES: first + j + 1 >= p >= 1.
void lane_sums(std::span<const double> column, std::size_t first, std::size_t j, std::size_t m,
               std::uint64_t p, double* sums) {
  // Lane 0 of the block starts here and each further lane one bar later: with first = 10, j = 0
  // and p = 4, lane 0 sums entries 7 to 10 and lane 1 entries 8 to 11.
  const double* window = column.data() + (first + j + 1 - p);
  if (m == kLanes) {
    window_sums<kLanes>(window, p, sums);
  } else {
    window_sums_tail(window, p, m, sums);
  }
}

// Two or four lanes per register; GCC's vector extension keeps every
// element's multiply and add a plain IEEE operation (never fused:
// -ffp-contract=off, and no kernel is built with FMA enabled), so each lane
// computes exactly what the scalar ema computes.
using TwoDoubles = double __attribute__((vector_size(16)));
using FourDoubles = double __attribute__((vector_size(32)));

// kChains registers of V: lanes j = 0 .. lanes - 1, lane j's window of p
// closes starts at close[j]. weighted[k] = close[k] * alpha: the product each
// update adds, formed once per bar instead of once per lane.
template <class V, std::size_t kChains>
[[gnu::always_inline]] inline void ema_lanes(const double* close, const double* weighted,
                                             std::size_t p, double keep_scalar, double* out) {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
  V keep;
  for (std::size_t l = 0; l < kWidth; ++l) keep[l] = keep_scalar;
  V c[kChains];
  // Each lane is seeded with its oldest close, as in ema. The windows start at arbitrary bars, so
  // the data may be unaligned for a vector; memcpy loads it without assuming otherwise.
  for (std::size_t j = 0; j < kChains; ++j) __builtin_memcpy(&c[j], close + kWidth * j, sizeof(V));
  for (std::size_t k = 1; k < p; ++k) {
    // One step further along every window at once: lane j reads weighted[k + j]. Together the
    // lanes read p + lanes - 1 consecutive entries, which the caller must have available.
    const double* row = weighted + k;
    for (std::size_t j = 0; j < kChains; ++j) {
      V w;
      __builtin_memcpy(&w, row + kWidth * j, sizeof(V));
      c[j] = c[j] * keep + w;
    }
  }
  for (std::size_t j = 0; j < kChains; ++j) __builtin_memcpy(out + kWidth * j, &c[j], sizeof(V));
}

using EmaLanesFn = void (*)(const double*, const double*, std::size_t, double, double*);

// Twelve independent chains cover the latency of a multiply and an add with
// the two multiply and two add units busy; narrower kernels serve short runs
// at the same cost per step. The AVX ones exist on x86 only; the 16-byte ones
// are plain vectors of every target (SSE2 on x86-64, NEON on aarch64).
#if defined(__x86_64__) || defined(__i386__)
#define LORVIC_HAVE_AVX_KERNELS 1
// The number in a kernel's name is its lane count, here 12 registers of 4. The attribute permits
// AVX code in this function alone, so it may run only after the processor check in
// native_ema_kernels. ema_lanes is forced inline to be built under the same setting.
[[gnu::target("avx")]] void ema_avx_48(const double* c, const double* w, std::size_t p, double k,
                                       double* out) {
  ema_lanes<FourDoubles, 12>(c, w, p, k, out);
}
[[gnu::target("avx")]] void ema_avx_16(const double* c, const double* w, std::size_t p, double k,
                                       double* out) {
  ema_lanes<FourDoubles, 4>(c, w, p, k, out);
}
[[gnu::target("avx")]] void ema_avx_4(const double* c, const double* w, std::size_t p, double k,
                                      double* out) {
  ema_lanes<FourDoubles, 1>(c, w, p, k, out);
}
#endif
// Two lanes per register, so the same 12 chains give 24 lanes.
void ema_sse_24(const double* c, const double* w, std::size_t p, double k, double* out) {
  ema_lanes<TwoDoubles, 12>(c, w, p, k, out);
}
void ema_sse_8(const double* c, const double* w, std::size_t p, double k, double* out) {
  ema_lanes<TwoDoubles, 4>(c, w, p, k, out);
}
void ema_sse_2(const double* c, const double* w, std::size_t p, double k, double* out) {
  ema_lanes<TwoDoubles, 1>(c, w, p, k, out);
}

// `lanes` must match what `fn` really computes: the function writes that many results however few
// are wanted, and ema_run_on uses the number to stay inside the columns.
struct EmaKernel {
  std::size_t lanes;
  EmaLanesFn fn;
};
constexpr std::size_t kEmaKernels = 3;
using EmaKernels = std::array<EmaKernel, kEmaKernels>;  // widest first
#if defined(LORVIC_HAVE_AVX_KERNELS)
constexpr EmaKernels kAvxKernels = {{{48, ema_avx_48}, {16, ema_avx_16}, {4, ema_avx_4}}};
#endif
// ema_run_on takes entry 0 as the widest and expects the lane counts to fall from there; another
// order would break its choice of kernel.
constexpr EmaKernels kSseKernels = {{{24, ema_sse_24}, {8, ema_sse_8}, {2, ema_sse_2}}};

const EmaKernels& native_ema_kernels() {
#if defined(LORVIC_HAVE_AVX_KERNELS)
  // The processor is asked once, on the first call, and the answer is kept for all later ones.
  static const bool avx = __builtin_cpu_supports("avx");
  return avx ? kAvxKernels : kSseKernels;
#else
  return kSseKernels;
#endif
}

void ema_run_on(const EmaKernels& kernels, Bars bars, std::span<const double> close,
                std::span<const double> weighted, std::size_t first, std::size_t count,
                std::uint64_t p, double* out) {
  std::size_t j = 0;
  // Bars without a full window, and all bars when p is 0, go to the scalar function. After this
  // loop p is at least 1 and bar + 1 - p can't wrap.
  for (; j < count && (p == 0 || first + j + 1 < p); ++j) out[j] = ema(bars, first + j, p);
  if (j == count) return;
  // Same expression as in ema, with the same alpha, so the factor is identical to the last bit.
  const double keep = 1.0 - ema_alpha(p);
  const std::size_t n = bars.size();
  const std::size_t full_windows = n + 1 - p;  // bars p - 1 .. n - 1
  while (j < count) {
    const std::size_t bar = first + j;
    const std::size_t rest = count - j;
    const EmaKernel& widest = kernels[0];
    // Enough bars remain for a full block, so results go directly into `out` and no lane is
    // wasted.
    if (rest >= widest.lanes) {
      const std::size_t start = bar + 1 - p;
      widest.fn(close.data() + start, weighted.data() + start, p, keep, out + j);
      j += widest.lanes;
      continue;
    }
    // A short run: the narrowest kernel that covers it, moved back to end on
    // the last bar if it would run past it; its other lanes recompute bars
    // whose values are discarded.
    const EmaKernel* kernel = nullptr;
    // The list runs from wide to narrow, so the last kernel still covering `rest` wins. With AVX
    // and 10 bars left that is the 16-lane one. If no fitting kernel covers the rest, the widest
    // that fits is kept and the outer loop comes round again.
    for (const EmaKernel& k : kernels) {
      if (k.lanes > full_windows) continue;
      if (kernel == nullptr || k.lanes >= rest) kernel = &k;
    }
    // The series has fewer full windows than even the narrowest kernel has lanes, so the scalar
    // function finishes the run.
    if (kernel == nullptr) {
      for (; j < count; ++j) out[j] = ema(bars, first + j, p);
      return;
    }
    // With 100 bars, bar = 95 and 16 lanes, the block starts at bar 84 and ends at 99. The check
    // against full_windows ensures that this earlier start still has a complete window behind it.
    const std::size_t block = std::min(bar, n - kernel->lanes);
    // Has to hold the lanes of the widest kernel in either table, since a short run may pick that
    // one too.
    double lanes[48];
    const std::size_t start = block + 1 - p;
    kernel->fn(close.data() + start, weighted.data() + start, p, keep, lanes);
    const std::size_t take = std::min(rest, block + kernel->lanes - bar);
    // Skips the lanes before `bar`: in the case above 11 are dropped and the last 5 copied. At
    // least one bar is taken each time, so the loop always advances.
    std::copy_n(lanes + (bar - block), take, out + j);
    j += take;
  }
}

}  // namespace

void sma_run(Bars bars, std::span<const double> column, bool volume_form, std::size_t first,
             std::size_t count, std::uint64_t p, double* out) {
  // A zero period means 1 for volume but NaN for closes, as in the two scalar functions.
  const std::uint64_t pp = volume_form ? at_least(p, 1) : p;
  if (pp == 0) {  // only sma reaches this: its NaN comes from the scalar form
    for (std::size_t j = 0; j < count; ++j) out[j] = sma(bars, first + j, 0);
    return;
  }
  std::size_t j = 0;
  // The scalar forms return the bar's own value during warm-up, which is just the column entry.
  for (; j < count && first + j + 1 < pp; ++j) out[j] = column[first + j];
  const double divisor = static_cast<double>(pp);
  in_blocks(j, count, [&](std::size_t at, std::size_t m) {
    double sums[kLanes];
    lane_sums(column, first, at, m, pp, sums);
    for (std::size_t l = 0; l < m; ++l) out[at + l] = sums[l] / divisor;
  });
}

// ema_run needs `weighted` formed with this very value; an alpha computed in another way could
// differ in the last bit.
double ema_alpha(std::uint64_t p) { return 2.0 / (static_cast<double>(p) + 1.0); }

std::size_t ema_run_lanes() { return native_ema_kernels()[0].lanes; }

void ema_run(Bars bars, std::span<const double> close, std::span<const double> weighted,
             std::size_t first, std::size_t count, std::uint64_t p, double* out) {
  ema_run_on(native_ema_kernels(), bars, close, weighted, first, count, p, out);
}

void ema_run_portable(Bars bars, std::span<const double> close, std::span<const double> weighted,
                      std::size_t first, std::size_t count, std::uint64_t p, double* out) {
  ema_run_on(kSseKernels, bars, close, weighted, first, count, p, out);
}

void rsi_run(Bars bars, std::span<const double> gains, std::span<const double> losses,
             std::size_t first, std::size_t count, std::uint64_t p, double* out) {
  std::size_t j = 0;
  // A period of 0 is used up entirely by this loop, so the division by `divisor` is never reached
  // with it. The first window left over starts at bar 1 or later and never includes the
  // placeholder in bar 0.
  for (; j < count && (p == 0 || first + j < p); ++j) out[j] = rsi(bars, first + j, p);
  const double divisor = static_cast<double>(p);
  in_blocks(j, count, [&](std::size_t at, std::size_t m) {
    double gain[kLanes];
    double loss[kLanes];
    lane_sums(gains, first, at, m, p, gain);
    lane_sums(losses, first, at, m, p, loss);
    for (std::size_t l = 0; l < m; ++l)
      out[at + l] =
          100.0 - 100.0 / ((gain[l] / divisor) / std::fmax(loss[l] / divisor, kGuard) + 1.0);
  });
}

void atr_run(Bars bars, std::span<const double> true_ranges, std::size_t first, std::size_t count,
             std::uint64_t p, double* out) {
  const std::uint64_t pp = at_least(p, 1);
  std::size_t j = 0;
  // Bar 0 has its own formula in atr, and shorter windows have a smaller divisor; neither fits the
  // lanes, where each sum is divided by the full period.
  for (; j < count && (first + j == 0 || first + j + 1 < pp); ++j) out[j] = atr(bars, first + j, p);
  const double divisor = static_cast<double>(pp);
  in_blocks(j, count, [&](std::size_t at, std::size_t m) {
    double sums[kLanes];
    lane_sums(true_ranges, first, at, m, pp, sums);
    for (std::size_t l = 0; l < m; ++l) out[at + l] = sums[l] / divisor;
  });
}

void rma_series(Bars bars, std::uint64_t p, double* out) {
  const std::uint64_t pp = at_least(p, 1);
  const std::size_t n = bars.size();
  std::size_t k = 0;
  for (; k < n && k + 1 < pp; ++k) out[k] = bars[k].close;
  // Fewer bars than the period: leaving here keeps the seed loop from reading past the end.
  if (k == n) return;
  const double count = static_cast<double>(pp);
  double value = 0.0;
  for (std::size_t s = 0; s < pp; ++s) value += bars[s].close;
  value = value / count;
  // At this point k is pp - 1, the first bar with a full seed; the recursion goes on from the bar
  // after it.
  out[k] = value;
  for (++k; k < n; ++k) {
    value = (value * (count - 1.0) + bars[k].close) / count;
    out[k] = value;
  }
}

void vwap_series(Bars bars, double* out) {
  double num = 0.0;
  double den = 0.0;
  for (std::size_t k = 0; k < bars.size(); ++k) {
    const double v = std::fmax(bars[k].volume, 0.0);
    num += typical_price(bars[k]) * v;
    den += v;
    // Numerator and denominator are kept as separate running totals and divided per bar, so a
    // fallback to the close on one bar does not affect later ones.
    out[k] = den <= kGuard ? bars[k].close : num / den;
  }
}

void obv_series(Bars bars, double* out) {
  double total = 0.0;
  // Bar 0 has no predecessor to compare with and gets the starting total; an empty list writes
  // nothing.
  if (!bars.empty()) out[0] = total;
  for (std::size_t k = 1; k < bars.size(); ++k) {
    const double v = std::fmax(bars[k].volume, 0.0);
    if (bars[k].close > bars[k - 1].close) {
      total += v;
    } else if (bars[k].close < bars[k - 1].close) {
      total -= v;
    }
    out[k] = total;
  }
}

void true_range_column(Bars bars, double* out) {
  // Includes bar 0, which atr_run needs when a full window reaches back to the start.
  for (std::size_t k = 0; k < bars.size(); ++k) out[k] = true_range(bars, k);
}

void gain_loss_columns(Bars bars, double* gains, double* losses) {
  // Returns before bar 0 is written, since the output columns have no entries for an empty list.
  if (bars.empty()) return;
  gains[0] = 0.0;
  losses[0] = 0.0;
  for (std::size_t k = 1; k < bars.size(); ++k) {
    const double d = bars[k].close - bars[k - 1].close;
    gains[k] = d >= 0.0 ? d : 0.0;
    losses[k] = d < 0.0 ? -d : 0.0;
  }
}

}  // namespace detail
}  // namespace lorvic
