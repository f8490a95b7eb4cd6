// Cost of one indicator call at bar 700 of an 800-bar series, with the
// periods the strategies typically use.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lorvic_cuda_engine/cpu.h"

namespace {

using lorvic::Bar;
using lorvic::Bars;

// Built once, on the first call, from a fixed seed, so every benchmark reads the same bars and
// generation stays out of the timed loops.
const std::vector<Bar>& series() {
  static const std::vector<Bar> bars = [] {
    std::vector<Bar> out;
    std::uint32_t state = 7;
    double close = 60000.0;
    for (int i = 0; i < 800; ++i) {
      // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; a signed state would
      // overflow.
      state = state * 1664525u + 1013904223u;
      // Dropping the low 8 bits leaves 24, so r lies in [0, 1). The first state is 1025555898,
      // giving r of about 0.2388 and a close of about 59968.65.
      const double r = static_cast<double>(state >> 8) / 16777216.0;
      Bar b;
      b.open = close;
      close += (r - 0.5) * 120.0;
      b.close = close;
      // One r sizes both wicks, r * 40 above and (1 - r) * 40 below, so high - low is the body
      // plus 40 and never zero.
      b.high = std::max(b.open, b.close) + r * 40.0;
      b.low = std::min(b.open, b.close) - (1.0 - r) * 40.0;
      b.volume = 10.0 + 90.0 * r;
      out.push_back(b);
    }
    return out;
  }();
  return bars;
}

// Zero-based, so 701 bars end here; it must stay below the series length of 800.
constexpr std::size_t kBar = 700;

template <typename F>
void run(benchmark::State& state, F f) {
  // Made before the loop, so its construction is not timed.
  const Bars bars(series());
  for (auto _ : state) benchmark::DoNotOptimize(f(bars));
}

// The lambda captures nothing, so expr must call its bars b and may otherwise use only
// namespace-scope names and constants. Commas inside the call's parentheses do not split the macro
// argument.
#define LORVIC_BENCH(label, expr)               \
  static void BM_##label(benchmark::State& s) { \
    run(s, [](Bars b) { return expr; });        \
  }                                             \
  BENCHMARK(BM_##label)

LORVIC_BENCH(sma_20, lorvic::sma(b, kBar, 20));
LORVIC_BENCH(ema_50, lorvic::ema(b, kBar, 50));
LORVIC_BENCH(rma_14, lorvic::rma(b, kBar, 14));
LORVIC_BENCH(wma_20, lorvic::wma(b, kBar, 20));
LORVIC_BENCH(hma_20, lorvic::hma(b, kBar, 20));
LORVIC_BENCH(alma_20, lorvic::alma(b, kBar, 20));
LORVIC_BENCH(vwma_20, lorvic::vwma(b, kBar, 20));
LORVIC_BENCH(vwap, lorvic::vwap(b, kBar));
LORVIC_BENCH(volume_sma_20, lorvic::volume_sma(b, kBar, 20));
LORVIC_BENCH(rsi_14, lorvic::rsi(b, kBar, 14));
LORVIC_BENCH(stochastic_k_14, lorvic::stochastic_k(b, kBar, 14));
LORVIC_BENCH(williams_r_14, lorvic::williams_r(b, kBar, 14));
LORVIC_BENCH(cci_20, lorvic::cci(b, kBar, 20));
LORVIC_BENCH(roc_14, lorvic::roc(b, kBar, 14));
LORVIC_BENCH(cmo_14, lorvic::cmo(b, kBar, 14));
LORVIC_BENCH(mfi_14, lorvic::mfi(b, kBar, 14));
LORVIC_BENCH(obv, lorvic::obv(b, kBar));
LORVIC_BENCH(price_change_14, lorvic::price_change(b, kBar, 14));
LORVIC_BENCH(close_zscore_20, lorvic::close_zscore(b, kBar, 20));
LORVIC_BENCH(atr_14, lorvic::atr(b, kBar, 14));
LORVIC_BENCH(adx_14_14, lorvic::adx(b, kBar, 14, 14));
LORVIC_BENCH(plus_di_14_14, lorvic::directional_index(b, kBar, 14, 14, true));
LORVIC_BENCH(bollinger_20, lorvic::bollinger_band(b, kBar, 20, false, 2.0));
LORVIC_BENCH(keltner_20, lorvic::keltner_channel(b, kBar, 20, false, 1.5));
LORVIC_BENCH(supertrend_10, lorvic::supertrend_envelope(b, kBar, 10, true, 3.0));
LORVIC_BENCH(donchian_high_20, lorvic::donchian_high(b, kBar, 20));
LORVIC_BENCH(parabolic_sar, lorvic::parabolic_sar(b, kBar, 0.02, 0.02, 0.2));
LORVIC_BENCH(linreg_50, lorvic::linreg(b, kBar, 50, 0));
LORVIC_BENCH(macd_line_12_26, lorvic::macd_line(b, kBar, 12, 26));
LORVIC_BENCH(macd_signal_12_26_9, lorvic::macd_signal_line(b, kBar, 12, 26, 9));
// Passes lorvic::sma uncalled, so the time includes whatever average calls price_crosses_ma makes.
LORVIC_BENCH(crosses_sma_20, lorvic::price_crosses_ma(b, kBar, 20, lorvic::sma, true));

}  // namespace
