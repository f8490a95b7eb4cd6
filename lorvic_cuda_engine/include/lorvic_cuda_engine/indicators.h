// Technical indicators of the CPU reference engine.
//
// Indicators are pure functions of the bar list and one bar index n; they
// recompute their window on every call and allocate nothing.
// REQUIRES (all indicators): n < bars.size().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lorvic_cuda_engine/model.h"

namespace lorvic {

using Bars = std::span<const Bar>;

// ---- Indicators --------------------------------------------------------

// Moving averages of close.
[[nodiscard]] double sma(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double ema(Bars bars, std::size_t n, std::uint64_t p);  // windowed
[[nodiscard]] double rma(Bars bars, std::size_t n, std::uint64_t p);  // recursive
[[nodiscard]] double wma(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double hma(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double alma(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double vwma(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double vwap(Bars bars, std::size_t n);
[[nodiscard]] double volume_sma(Bars bars, std::size_t n, std::uint64_t p);

// Oscillators.
[[nodiscard]] double rsi(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double stochastic_k(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double williams_r(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double cci(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double roc(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double cmo(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double mfi(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double obv(Bars bars, std::size_t n);
[[nodiscard]] double price_change(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double close_zscore(Bars bars, std::size_t n, std::uint64_t p);

// Volatility and trend.
[[nodiscard]] double atr(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double adx(Bars bars, std::size_t n, std::uint64_t d, std::uint64_t s);
[[nodiscard]] double directional_index(Bars bars, std::size_t n, std::uint64_t d, std::uint64_t s,
                                       bool plus);
[[nodiscard]] double bollinger_band(Bars bars, std::size_t n, std::uint64_t p, bool lower,
                                    double k);
[[nodiscard]] double keltner_channel(Bars bars, std::size_t n, std::uint64_t p, bool lower,
                                     double k);
[[nodiscard]] double supertrend_envelope(Bars bars, std::size_t n, std::uint64_t p, bool lower,
                                         double k);
[[nodiscard]] double donchian_high(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double donchian_low(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double parabolic_sar(Bars bars, std::size_t n, double start, double increment,
                                   double maximum);
[[nodiscard]] double linreg(Bars bars, std::size_t n, std::uint64_t p, std::uint64_t o);

// MACD family, computed in 32-bit floats and widened.
[[nodiscard]] double ema_f32(Bars bars, std::size_t n, std::uint64_t p);
[[nodiscard]] double macd_line(Bars bars, std::size_t n, std::uint64_t f, std::uint64_t s);
[[nodiscard]] double macd_signal_line(Bars bars, std::size_t n, std::uint64_t f, std::uint64_t s,
                                      std::uint64_t g);

using MovingAverage = double (*)(Bars, std::size_t, std::uint64_t);
// Close crossed the average at bar n: the previous close may touch it, the
// current close must be strictly beyond it. False at n = 0.
[[nodiscard]] bool price_crosses_ma(Bars bars, std::size_t n, std::uint64_t p,
                                    MovingAverage average, bool above);

}  // namespace lorvic
