// Indicator values on small hand-made series. Expected values are derived by
// hand (noted beside each case) or by a plain reference loop written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "bar_series.h"
#include "lorvic_cuda_engine/cpu.h"

namespace lorvic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test_bars::make_bar;

// Bars whose open equals the close, high/low one above/below, volume 100.
std::vector<Bar> from_closes(const std::vector<double>& closes) {
  std::vector<Bar> bars;
  for (double c : closes) bars.push_back(make_bar(c, c + 1.0, c - 1.0, c, 100.0));
  return bars;
}

// A deterministic wandering series with uneven ranges and volumes.
std::vector<Bar> wandering(std::size_t count, double base, double step) {
  std::vector<Bar> bars;
  std::uint32_t state = 12345;
  double close = base;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    const double r = static_cast<double>(state >> 8) / 16777216.0;  // [0, 1)
    const double open = close;
    close = open + (r - 0.48) * step;
    const double high = std::max(open, close) + r * step * 0.5;
    const double low = std::min(open, close) - (1.0 - r) * step * 0.5;
    bars.push_back(make_bar(open, high, low, close, 50.0 + 100.0 * r));
  }
  return bars;
}

// ---- moving averages --------------------------------------------------------

TEST(MovingAverages, WarmUpReturnsCloseOrUsesPartialWindow) {
  const auto bars = from_closes({10, 20, 30, 40, 50});
  // Averages that need a full window return close[n] before it is there.
  EXPECT_EQ(sma(bars, 1, 5), 20.0);
  EXPECT_EQ(ema(bars, 1, 5), 20.0);
  EXPECT_EQ(rma(bars, 2, 5), 30.0);
  EXPECT_EQ(bollinger_band(bars, 3, 5, false, 2.0), 40.0);
  EXPECT_EQ(volume_sma(bars, 0, 3), 100.0);
  // Partial-window averages: (1*10 + 2*20) / 3.
  EXPECT_DOUBLE_EQ(wma(bars, 1, 5), 50.0 / 3.0);
  // vwma with equal volumes is the plain mean of the partial window.
  EXPECT_DOUBLE_EQ(vwma(bars, 2, 5), 20.0);
  // alma over one bar is that bar's close.
  EXPECT_EQ(alma(bars, 0, 9), 10.0);
}

TEST(MovingAverages, FullWindowValues) {
  const auto bars = from_closes({1, 2, 3, 4, 6, 9});
  EXPECT_EQ(sma(bars, 5, 3), (4.0 + 6.0 + 9.0) / 3.0);
  // ema p=3 at n=5 restarts from close[3] with alpha 0.5: 4 -> 5 -> 7.
  EXPECT_EQ(ema(bars, 5, 3), 7.0);
  EXPECT_EQ(ema(bars, 5, 1), 9.0);
  // wma p=3: (1*4 + 2*6 + 3*9) / 6.
  EXPECT_DOUBLE_EQ(wma(bars, 5, 3), 43.0 / 6.0);
  // rma p=2: seed (1+2)/2 = 1.5 from the first two bars, then (v + c) / 2.
  double v = 1.5;
  for (double c : {3.0, 4.0, 6.0, 9.0}) v = (v * 1.0 + c) / 2.0;
  EXPECT_EQ(rma(bars, 5, 2), v);
}

TEST(MovingAverages, EmaIgnoresBarsBeforeItsWindow) {
  auto bars = from_closes({100, 200, 3, 4, 5, 6});
  const double before = ema(bars, 5, 3);
  bars[2].close = -1e9;  // outside the window 3..5
  EXPECT_EQ(ema(bars, 5, 3), before);
  // The recursive rma remembers every bar.
  const double r = rma(bars, 5, 3);
  bars[0].close = 0.0;
  EXPECT_NE(rma(bars, 5, 3), r);
}

TEST(MovingAverages, HullAlmaVwmaVwapMatchReferenceLoops) {
  const auto bars = wandering(60, 100.0, 2.0);
  const std::size_t n = 40;
  auto ref_wma = [&](std::size_t k, std::size_t p) {
    const std::size_t first = k + 1 < p ? 0 : k + 1 - p;
    double num = 0.0, den = 0.0;
    for (std::size_t i = first; i <= k; ++i) {
      num += static_cast<double>(i - first + 1) * bars[i].close;
      den += static_cast<double>(i - first + 1);
    }
    return num / den;
  };
  // hma(16): q = 4, h = 8.
  double num = 0.0, den = 0.0;
  for (std::size_t k = n - 3; k <= n; ++k) {
    const double raw = 2.0 * ref_wma(k, 8) - ref_wma(k, 16);
    num += static_cast<double>(k - (n - 3) + 1) * raw;
    den += static_cast<double>(k - (n - 3) + 1);
  }
  EXPECT_EQ(hma(bars, n, 16), num / den);
  EXPECT_EQ(wma(bars, n, 10), ref_wma(n, 10));

  // alma(9): offset 6.8, sigma 1.5.
  num = den = 0.0;
  for (std::size_t i = 0; i < 9; ++i) {
    const double d = static_cast<double>(i) - 0.85 * 8.0;
    const double w = std::exp(-(d * d) / (2.0 * 1.5 * 1.5));
    num += w * bars[n - 8 + i].close;
    den += w;
  }
  EXPECT_EQ(alma(bars, n, 9), num / den);

  num = den = 0.0;
  for (std::size_t k = n - 4; k <= n; ++k) {
    num += bars[k].close * bars[k].volume;
    den += bars[k].volume;
  }
  EXPECT_EQ(vwma(bars, n, 5), num / den);

  num = den = 0.0;
  for (std::size_t k = 0; k <= n; ++k) {
    num += (bars[k].high + bars[k].low + bars[k].close) / 3.0 * bars[k].volume;
    den += bars[k].volume;
  }
  EXPECT_EQ(vwap(bars, n), num / den);
}

TEST(MovingAverages, VolumeGuards) {
  auto bars = from_closes({10, 20, 30});
  for (auto& b : bars) b.volume = 0.0;
  EXPECT_EQ(vwma(bars, 2, 3), 30.0);
  EXPECT_EQ(vwap(bars, 2), 30.0);
  // Negative volume counts as zero in vwap but not in vwma.
  bars[0].volume = -5.0;
  bars[1].volume = 10.0;
  EXPECT_EQ(vwap(bars, 2), 20.0);  // only bar 1 counts: TP = 20
  EXPECT_DOUBLE_EQ(vwma(bars, 2, 3), (10.0 * -5.0 + 20.0 * 10.0) / 5.0);
}

// ---- oscillators -------------------------------------------------------------

TEST(Oscillators, WarmUpValues) {
  const auto bars = from_closes({5, 6, 7, 8});
  EXPECT_EQ(rsi(bars, 2, 3), 50.0);
  EXPECT_EQ(mfi(bars, 0, 14), 50.0);
  EXPECT_EQ(cci(bars, 2, 4), 0.0);
  EXPECT_EQ(cmo(bars, 3, 4), 0.0);
  EXPECT_EQ(roc(bars, 3, 4), 0.0);
  EXPECT_EQ(price_change(bars, 3, 4), 0.0);
  EXPECT_EQ(obv(bars, 0), 0.0);
  EXPECT_EQ(adx(bars, 0, 14, 14), 0.0);
  EXPECT_EQ(directional_index(bars, 0, 14, 14, true), 0.0);
}

TEST(Oscillators, RsiIsASimpleAverageAndZeroOnAFlatWindow) {
  // Changes +1, -1, +2 over p=3: G/3 = 1, L/3 = 1/3, RS = 3 -> 100 - 100/4.
  const auto bars = from_closes({1, 2, 1, 3});
  EXPECT_DOUBLE_EQ(rsi(bars, 3, 3), 75.0);
  const auto flat = from_closes({4, 4, 4, 4, 4});
  EXPECT_EQ(rsi(flat, 4, 3), 0.0);
  const auto rising = from_closes({1, 2, 3, 4});
  EXPECT_DOUBLE_EQ(rsi(rising, 3, 3), 100.0 - 100.0 / (1.0 / 1e-12 + 1.0));
}

TEST(Oscillators, StochasticWilliamsAndClamps) {
  // Window of 3: highs 11, 13, 12 -> H = 13; lows 9, 11, 10 -> L = 9; close 11.
  const auto bars = from_closes({10, 12, 11});
  EXPECT_DOUBLE_EQ(stochastic_k(bars, 2, 3), 50.0);
  EXPECT_DOUBLE_EQ(williams_r(bars, 2, 3), -50.0);
  // Partial window at n = 0: H - L = 2, close in the middle.
  EXPECT_DOUBLE_EQ(stochastic_k(bars, 0, 14), 50.0);
  // A close outside its own bar's range is clamped.
  std::vector<Bar> odd = {make_bar(5, 6, 4, 9, 1)};
  EXPECT_EQ(stochastic_k(odd, 0, 3), 100.0);
  EXPECT_EQ(williams_r(odd, 0, 3), 0.0);
  odd[0].close = 1.0;
  EXPECT_EQ(stochastic_k(odd, 0, 3), 0.0);
  EXPECT_EQ(williams_r(odd, 0, 3), -100.0);
}

TEST(Oscillators, CciRocCmoPriceChange) {
  const auto bars = from_closes({10, 11, 13, 12});
  // TP equals close here; window 11, 13, 12: M = 12, D = 2/3.
  EXPECT_DOUBLE_EQ(cci(bars, 3, 3), 0.0);
  // Window 10, 11, 13: M = 34/3, D = 10/9 -> (5/3) / (10/9 * 0.015) = 100.
  EXPECT_NEAR(cci(bars, 2, 3), 100.0, 1e-9);
  EXPECT_DOUBLE_EQ(roc(bars, 3, 2), (12.0 - 11.0) / 11.0 * 100.0);
  // Changes +1, +2, -1: U = 3, D = 1.
  EXPECT_DOUBLE_EQ(cmo(bars, 3, 3), 50.0);
  EXPECT_EQ(price_change(bars, 3, 3), 2.0);
  const auto flat = from_closes({3, 3, 3});
  EXPECT_EQ(cmo(flat, 2, 2), 0.0);
  const auto zero = from_closes({0, 5});
  EXPECT_DOUBLE_EQ(roc(zero, 1, 1), (5.0 - 1e-12) / 1e-12 * 100.0);
}

TEST(Oscillators, MfiAndObv) {
  std::vector<Bar> bars = {make_bar(0, 11, 9, 10, 100), make_bar(0, 12, 10, 11, 200),
                           make_bar(0, 11, 9, 10, 300), make_bar(0, 11, 9, 10, -50)};
  // n=2, p=14: k = 1 (TP 11 up, flow 2200), k = 2 (TP 10 down, flow 3000).
  EXPECT_DOUBLE_EQ(mfi(bars, 2, 14), 100.0 - 100.0 / (2200.0 / 3000.0 + 1.0));
  // Bar 3 has negative volume -> zero flow; equal TP counts as positive.
  EXPECT_DOUBLE_EQ(mfi(bars, 3, 2), 100.0 - 100.0 / (0.0 / 3000.0 + 1.0));
  // OBV: +200, -300, nothing (equal close).
  EXPECT_EQ(obv(bars, 3), -100.0);
  std::vector<Bar> quiet = {make_bar(0, 1, 1, 1, 0), make_bar(0, 1, 1, 1, 0)};
  EXPECT_EQ(mfi(quiet, 1, 14), 50.0);
}

TEST(Oscillators, CloseZscore) {
  const auto flat = from_closes({7, 7, 7, 7});
  EXPECT_EQ(close_zscore(flat, 3, 3), 0.0);
  // Two bars 1, 3: mean 2, sigma 1 -> z = 1; p = 1 is taken as p = 2.
  const auto two = from_closes({5, 1, 3});
  EXPECT_DOUBLE_EQ(close_zscore(two, 2, 2), 1.0);
  EXPECT_EQ(close_zscore(two, 2, 1), close_zscore(two, 2, 2));
  EXPECT_EQ(close_zscore(two, 0, 5), 0.0);  // one bar: sigma 0
}

// ---- volatility and trend ----------------------------------------------------

TEST(Volatility, AtrIsASimpleMeanOfTrueRange) {
  std::vector<Bar> bars = {make_bar(10, 12, 9, 11, 1), make_bar(11, 15, 11, 14, 1),
                           make_bar(14, 14, 10, 10, 1), make_bar(10, 11, 9.5, 10.5, 1)};
  EXPECT_EQ(atr(bars, 0, 14), 3.0);
  // TR: 3 (bar 0 against its own close), 4, max(4, 0, 4) = 4, max(1.5, 1, 0.5) = 1.5.
  EXPECT_DOUBLE_EQ(atr(bars, 3, 14), (3.0 + 4.0 + 4.0 + 1.5) / 4.0);
  EXPECT_DOUBLE_EQ(atr(bars, 3, 2), (4.0 + 1.5) / 2.0);
  // A NaN high drops out of the true range: bar 1 uses |low - pc| = 0 only.
  bars[1].high = kNaN;
  EXPECT_DOUBLE_EQ(atr(bars, 1, 2), (3.0 + 0.0) / 2.0);
}

TEST(Volatility, BandsAndEnvelopes) {
  const auto bars = from_closes({2, 4, 4, 4, 5, 5, 7, 9});
  // Last 8 closes: mean 5, population sigma 2.
  EXPECT_DOUBLE_EQ(bollinger_band(bars, 7, 8, false, 2.0), 9.0);
  EXPECT_DOUBLE_EQ(bollinger_band(bars, 7, 8, true, 2.0), 1.0);
  EXPECT_DOUBLE_EQ(bollinger_band(bars, 7, 8, true, -1.0), 7.0);  // k not clamped
  // TR over bars 5..7: 2, then 3 and 3 where the close jumps by 2.
  const double a = atr(bars, 7, 3);
  EXPECT_DOUBLE_EQ(a, (2.0 + 3.0 + 3.0) / 3.0);
  EXPECT_EQ(keltner_channel(bars, 7, 3, false, 1.5), ema(bars, 7, 3) + 1.5 * a);
  EXPECT_EQ(keltner_channel(bars, 7, 3, true, -3.0), ema(bars, 7, 3));  // k floored at 0
  EXPECT_EQ(supertrend_envelope(bars, 7, 3, true, 2.0), 9.0 - 2.0 * a);
  EXPECT_EQ(supertrend_envelope(bars, 7, 3, false, 2.0), 9.0 + 2.0 * a);
}

TEST(Volatility, DonchianExcludesTheCurrentBar) {
  std::vector<Bar> bars = {make_bar(0, 10, 5, 0, 0), make_bar(0, 99, 1, 0, 0),
                           make_bar(0, 12, 6, 0, 0), make_bar(0, 11, 7, 0, 0)};
  EXPECT_EQ(donchian_high(bars, 0, 20), 10.0);
  EXPECT_EQ(donchian_low(bars, 0, 20), 5.0);
  EXPECT_EQ(donchian_high(bars, 1, 20), 10.0);  // bar 1's own 99 is excluded
  EXPECT_EQ(donchian_low(bars, 1, 20), 5.0);
  EXPECT_EQ(donchian_high(bars, 3, 20), 99.0);
  EXPECT_EQ(donchian_high(bars, 3, 1), 12.0);  // only bar 2
  EXPECT_EQ(donchian_low(bars, 3, 2), 1.0);    // bars 1, 2
}

TEST(Volatility, WindowExtremaIgnoreNaN) {
  std::vector<Bar> bars = {make_bar(0, kNaN, kNaN, 0, 0), make_bar(0, 8, 2, 5, 0),
                           make_bar(0, kNaN, kNaN, 6, 0)};
  EXPECT_EQ(donchian_high(bars, 2, 5), 8.0);
  EXPECT_EQ(donchian_low(bars, 2, 5), 2.0);
  EXPECT_EQ(donchian_high(bars, 1, 1), -kInf);  // only bar 0, all NaN
  EXPECT_EQ(donchian_low(bars, 1, 1), kInf);
  // H = 8, L = 2 from bar 1 alone.
  EXPECT_DOUBLE_EQ(stochastic_k(bars, 2, 3), (6.0 - 2.0) / 6.0 * 100.0);
}

TEST(Trend, DirectionalIndexAndAdx) {
  // Bar 1 moves up (+DM 2, -DM 0), bar 2 moves down (+DM 0, -DM 3).
  std::vector<Bar> bars = {make_bar(10, 11, 9, 10, 0), make_bar(10, 13, 10, 12, 0),
                           make_bar(12, 12, 7, 8, 0)};
  // TR: bar 1 = max(3, 3, 0) = 3; bar 2 = max(5, 0, 5) = 5.
  // d = 2, s = 1 at n = 2: one bar t = 2 over k = 1..2: +DI = 100*2/8, -DI = 100*3/8.
  EXPECT_DOUBLE_EQ(directional_index(bars, 2, 2, 1, true), 25.0);
  EXPECT_DOUBLE_EQ(directional_index(bars, 2, 2, 1, false), 37.5);
  EXPECT_DOUBLE_EQ(adx(bars, 2, 2, 1), 12.5 / 62.5 * 100.0);
  // d = 1, s = 2: t = 1 (+DI 200/3, -DI 0) and t = 2 (+DI 0, -DI 60).
  EXPECT_DOUBLE_EQ(directional_index(bars, 2, 1, 2, true), (200.0 / 3.0 + 0.0) / 2.0);
  EXPECT_DOUBLE_EQ(directional_index(bars, 2, 1, 2, false), (0.0 + 60.0) / 2.0);
  EXPECT_DOUBLE_EQ(adx(bars, 2, 1, 2), 100.0);
}

TEST(Trend, ParabolicSarByHand) {
  std::vector<Bar> bars = {make_bar(10, 12, 9, 11, 0), make_bar(11, 13, 10, 12, 0),
                           make_bar(12, 14, 8.5, 9, 0)};
  EXPECT_EQ(parabolic_sar(bars, 0, 0.02, 0.02, 0.2), 9.0);
  // Long from bar 0 (SAR 9, EP 12); step 1: 9.06 lowered to low[0] = 9, EP 13.
  EXPECT_EQ(parabolic_sar(bars, 1, 0.02, 0.02, 0.2), 9.0);
  // Step 2: 9.16 lowered to 9, above low 8.5 -> reversal, SAR = EP = 13.
  EXPECT_EQ(parabolic_sar(bars, 2, 0.02, 0.02, 0.2), 13.0);
}

TEST(Trend, ParabolicSarOnBar200DependsOnlyOnBars79To200) {
  // A steady rise: long throughout, never clamped to a prior low.
  std::vector<Bar> bars;
  for (int i = 0; i < 260; ++i) {
    const double c = 100.0 + i;
    bars.push_back(make_bar(c - 0.5, c + 0.5, c - 1.5, c, 1));
  }
  const double base = parabolic_sar(bars, 200, 0.02, 0.02, 0.2);
  for (std::size_t k :
       {std::size_t{0}, std::size_t{40}, std::size_t{78}, std::size_t{201}, std::size_t{259}}) {
    SCOPED_TRACE(k);
    auto copy = bars;
    copy[k] = make_bar(1e6, 2e6, -2e6, -1e6, 0);
    EXPECT_EQ(parabolic_sar(copy, 200, 0.02, 0.02, 0.2), base);
  }
  // Bar 79 enters through the first step's low[i - 2] clamp.
  auto copy = bars;
  copy[79].low = -1e6;
  EXPECT_NE(parabolic_sar(copy, 200, 0.02, 0.02, 0.2), base);
  // The seed bar 80 decides the starting trend.
  copy = bars;
  copy[80].open = copy[80].close + 10.0;
  EXPECT_NE(parabolic_sar(copy, 200, 0.02, 0.02, 0.2), base);
}

TEST(Trend, LinregFitsTheNewestBar) {
  std::vector<double> line;
  for (int i = 0; i < 30; ++i) line.push_back(3.0 + 2.0 * i);
  const auto bars = from_closes(line);
  EXPECT_DOUBLE_EQ(linreg(bars, 29, 20, 0), 61.0);
  EXPECT_DOUBLE_EQ(linreg(bars, 29, 20, 4), 53.0);  // anchored at bar 25
  EXPECT_DOUBLE_EQ(linreg(bars, 29, 1, 0), 61.0);   // p = 1 uses two bars
  EXPECT_EQ(linreg(bars, 5, 20, 0), 13.0);          // warm-up: close[5]
  EXPECT_EQ(linreg(bars, 5, 3, 99), 3.0);           // offset beyond n anchors at 0
  // Closes 1, 2, 4: mean 7/3, slope 3/2 -> 7/3 + 1.5.
  const auto bent = from_closes({1, 2, 4});
  EXPECT_DOUBLE_EQ(linreg(bent, 2, 3, 0), 7.0 / 3.0 + 1.5);
}

// ---- MACD family --------------------------------------------------------------

TEST(Macd, ComputesInFloat) {
  const auto bars = wandering(120, 60000.0, 37.3);
  const std::size_t n = 100;
  auto ema32 = [&](std::size_t p) {
    const float alpha = 2.0f / (static_cast<float>(p) + 1.0f);
    float c = static_cast<float>(bars[n + 1 - p].close);
    for (std::size_t k = n + 2 - p; k <= n; ++k)
      c = c * (1.0f - alpha) + static_cast<float>(bars[k].close) * alpha;
    return c;
  };
  const float line32 = ema32(12) - ema32(26);
  const double line64 = ema(bars, n, 12) - ema(bars, n, 26);
  EXPECT_EQ(macd_line(bars, n, 12, 26), static_cast<double>(line32));
  EXPECT_NE(macd_line(bars, n, 12, 26), line64);
  EXPECT_NEAR(macd_line(bars, n, 12, 26), line64, 0.05);
  EXPECT_EQ(ema_f32(bars, n, 12), static_cast<double>(ema32(12)));
  EXPECT_EQ(macd_line(bars, n, 0, 0), 0.0);  // both periods taken as 1
}

TEST(Macd, SignalLine) {
  const auto bars = wandering(60, 60000.0, 25.0);
  const std::size_t n = 50;
  const float beta = 2.0f / 10.0f;
  float value = static_cast<float>(macd_line(bars, n - 8, 12, 26));
  for (std::size_t k = n - 7; k <= n; ++k)
    value = static_cast<float>(macd_line(bars, k, 12, 26)) * beta + value * (1.0f - beta);
  EXPECT_EQ(macd_signal_line(bars, n, 12, 26, 9), static_cast<double>(value));
  EXPECT_EQ(macd_signal_line(bars, 5, 12, 26, 9), macd_line(bars, 5, 12, 26));
  EXPECT_EQ(macd_signal_line(bars, n, 12, 26, 1), macd_line(bars, n, 12, 26));
}

// ---- crossings ------------------------------------------------------------------

TEST(Crossing, PreviousMayTouchCurrentMustBeStrictlyBeyond) {
  // sma(2): bar 1 -> 10, bar 2 -> 10.5, bar 3 -> 10.
  const auto up = from_closes({10, 10, 11, 9});
  EXPECT_FALSE(price_crosses_ma(up, 0, 2, sma, true));
  EXPECT_TRUE(price_crosses_ma(up, 2, 2, sma, true));  // 10 <= 10, 11 > 10.5
  EXPECT_FALSE(price_crosses_ma(up, 2, 2, sma, false));
  EXPECT_TRUE(price_crosses_ma(up, 3, 2, sma, false));  // 11 >= 10.5, 9 < 10
  EXPECT_FALSE(price_crosses_ma(up, 3, 2, sma, true));
  const auto flat = from_closes({10, 10, 10});
  EXPECT_FALSE(price_crosses_ma(flat, 2, 2, sma, true));
  EXPECT_FALSE(price_crosses_ma(flat, 2, 2, sma, false));
}

}  // namespace
}  // namespace lorvic
