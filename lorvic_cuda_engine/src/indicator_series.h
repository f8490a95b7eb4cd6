// Internal to the CPU engine: one indicator with its parameters fixed (a
// series), its value at a bar, and the run forms that compute consecutive
// bars of it together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lorvic_cuda_engine/cpu.h"

namespace lorvic::detail {

// One indicator with all of its parameters fixed; its value at bar i is
// `series_value`.
enum class SeriesKind : std::uint8_t {
  kSma,
  kEma,
  kRma,
  kWma,
  kHma,
  kAlma,
  kVwma,
  kVwap,
  kVolumeSma,
  kRsi,
  kStochasticK,
  kWilliamsR,
  kCci,
  kRoc,
  kCmo,
  kMfi,
  kObv,
  kPriceChange,
  kCloseZscore,
  kAtr,
  kAdx,
  kPlusDi,
  kMinusDi,
  kBollingerUpper,
  kBollingerLower,
  kKeltnerUpper,
  kKeltnerLower,
  kSupertrendUpper,
  kSupertrendLower,
  kDonchianHigh,
  kDonchianLow,
  kParabolicSar,
  kLinreg,
  kMacdLine,
  kMacdSignal,
};

// Fields a kind does not use stay 0.
struct SeriesSpec {
  SeriesKind kind = SeriesKind::kSma;
  std::uint64_t period = 0;         // the period; MACD's fast one
  std::uint64_t second_period = 0;  // ADX/DI smoothing, linreg offset, MACD's slow period
  std::uint64_t third_period = 0;   // MACD's signal period
  double factor = 0.0;              // band and channel width; parabolic SAR's start
  double factor_step = 0.0;         // parabolic SAR's increment
  double factor_max = 0.0;          // parabolic SAR's maximum
};

// Same kind and bit-identical parameters.
[[nodiscard]] bool same_series(const SeriesSpec& a, const SeriesSpec& b);
// The indicator's value at bar i. REQUIRES: i < bars.size().
[[nodiscard]] double series_value(const SeriesSpec& series, Bars bars, std::size_t i);

// ---- Runs: consecutive bars of one indicator computed together ------------
//
// Each run form writes out[j] = indicator(bars, first + j, ...) for
// j < count. Full windows are computed in lanes, one bar per lane, every lane
// carrying out exactly the operations of the scalar function in the same
// order; warm-up bars call the scalar function itself. The whole-series forms
// write every bar at once: their scalar definitions are prefix recursions
// from bar 0, so the running state after bar k is exactly the value the
// scalar function computes for k. Columns hold one number per bar:
// close[k] = bars[k].close, and so on.
// REQUIRES (all): first + count <= bars.size(), columns of bars.size().

// sma(bars, n, p) over `close`, or volume_sma(bars, n, p) over `volume` with
// `volume_form` set.
void sma_run(Bars bars, std::span<const double> column, bool volume_form, std::size_t first,
             std::size_t count, std::uint64_t p, double* out);
// The alpha of ema(p), computed as ema computes it.
[[nodiscard]] double ema_alpha(std::uint64_t p);
// `weighted[k]` = close[k] * ema_alpha(p). Bars are computed in blocks of
// ema_run_lanes() at once (AVX when the processor has it): a run of one bar
// costs about as much as a block, so callers round their runs up to it.
void ema_run(Bars bars, std::span<const double> close, std::span<const double> weighted,
             std::size_t first, std::size_t count, std::uint64_t p, double* out);
// ema_run on two-lane registers only, whatever the processor.
void ema_run_portable(Bars bars, std::span<const double> close, std::span<const double> weighted,
                      std::size_t first, std::size_t count, std::uint64_t p, double* out);
[[nodiscard]] std::size_t ema_run_lanes();
// `gains`/`losses` from gain_loss_columns.
void rsi_run(Bars bars, std::span<const double> gains, std::span<const double> losses,
             std::size_t first, std::size_t count, std::uint64_t p, double* out);
// `true_ranges` from true_range_column.
void atr_run(Bars bars, std::span<const double> true_ranges, std::size_t first, std::size_t count,
             std::uint64_t p, double* out);
// out[k] for every bar k (out holds bars.size() values).
void rma_series(Bars bars, std::uint64_t p, double* out);
void vwap_series(Bars bars, double* out);
void obv_series(Bars bars, double* out);

// The true range of every bar, as atr sums it.
void true_range_column(Bars bars, double* out);
// For k >= 1 with d = close[k] - close[k-1]: gains[k] = d when d >= 0, else
// 0; losses[k] = -d when d < 0, else 0 (so a NaN d adds 0 to either sum,
// which leaves a sum that is never -0 unchanged). Bar 0 holds 0 in both.
void gain_loss_columns(Bars bars, double* gains, double* losses);

}  // namespace lorvic::detail
