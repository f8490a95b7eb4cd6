// The CPU reference engine: technical indicators and the readers of their
// arguments in condition text, condition evaluation, signal exits and the
// bar-by-bar backtest.
//
// Indicators are pure functions of the bar list and one bar index n; they
// recompute their window on every call and allocate nothing.
// REQUIRES (all indicators): n < bars.size().
// Conditions are evaluated from their text; malformed text is false, never an
// error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ---- Argument readers --------------------------------------------------
// Plain case-sensitive substring search; a name also matches inside a longer
// name ("wma(" inside "vwma(").

// One unsigned period (raised to at least 1) per occurrence of `name(` whose
// argument is a single unsigned integer, in text order.
[[nodiscard]] std::vector<std::uint64_t> periods_in(std::string_view text, std::string_view name);
// Every comma piece that is an unsigned integer (raised to at least 1), over
// all occurrences of `name(`, in order.
[[nodiscard]] std::vector<std::uint64_t> indicator_args_in(std::string_view text,
                                                           std::string_view name);
// (period, multiplier) of the first `name(`; negative or NaN multipliers are 0.
[[nodiscard]] std::optional<std::pair<std::uint64_t, double>> band_args_in(std::string_view text,
                                                                           std::string_view name);
// (start, increment, maximum) of the first "psar(".
[[nodiscard]] std::optional<std::array<double, 3>> psar_args_in(std::string_view text);
// (period, offset) of the first "linreg("; the period is not raised.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> linreg_args_in(
    std::string_view text);
// Period of the first "sma(volume,", raised to at least 1.
[[nodiscard]] std::optional<std::uint64_t> volume_sma_period_in(std::string_view text);
// First word after the last "*", read as a number.
[[nodiscard]] std::optional<double> atr_multiplier_in(std::string_view text);
// The last run of 0-9, '-', '.' that reads as a number.
[[nodiscard]] std::optional<double> last_number(std::string_view text);

// ---- Conditions --------------------------------------------------------

enum class ConditionConnector : std::uint8_t { kAnd = 0, kOr = 1 };

struct ConditionAtom {
  ConditionConnector connector = ConditionConnector::kAnd;
  std::string text;
};

// Splits a leading "or "/"OR "/"Or " or "and "/"AND "/"And " off the trimmed
// text; the rest is trimmed again. Without one the connector is and.
[[nodiscard]] std::pair<ConditionConnector, std::string_view> leading_connector(
    std::string_view text);
// Trims and strips enclosing balanced parentheses, repeatedly.
[[nodiscard]] std::string normalize_condition_atom(std::string_view text);
// Splits one condition line into atoms joined by and/or words.
[[nodiscard]] std::vector<ConditionAtom> condition_atoms(std::string_view line);
// Evaluates one atom at bar i. REQUIRES: i < bars.size().
[[nodiscard]] bool eval_condition(std::string_view atom, Bars bars, std::size_t i);
// Evaluates a list of lines as one expression (and binds tighter than or);
// false for an empty list or a list without atoms. REQUIRES: i < bars.size().
[[nodiscard]] bool should_enter(std::span<const std::string> lines, Bars bars, std::size_t i);

// ---- Signal exits ------------------------------------------------------

// The opposite crossing of a moving-average pair entry on any long entry line.
[[nodiscard]] bool should_exit_on_signal(std::span<const std::string> lines, Bars bars,
                                         std::size_t i);

// ---- Backtest ----------------------------------------------------------

inline constexpr std::size_t kFirstBar = 55;
inline constexpr std::size_t kMinimumBars = 60;

// Walks the bars once from bar 55 and returns the metrics with the trade log;
// NotEnoughBars {60, n} below 60 bars.
[[nodiscard]] std::expected<BacktestMetrics, EngineError> run_cpu_reference(
    const BacktestRequest& request);

// One bar as the backtest leaves it, after its mark, exits and entry.
struct BarSnapshot {
  std::size_t index = 0;  // bar index
  double close = 0.0;
  bool in_position = false;  // a position is open after this bar's steps
  double quantity = 0.0;     // units held after this bar's steps, 0 when flat
  double equity = 0.0;       // the equity the metrics see at this bar (mark-to-market)
};
using BarObserver = std::function<void(const BarSnapshot&)>;
// run_cpu_reference(request) with `observer` called for every bar the loop
// covers, in order (flat stretches the loop skips are reported bar by bar).
// Same metrics as without it. The equity is the bar's mark, taken before its
// exits and entry (short units count negative); the closing of a position
// still open after the last bar is not a bar and is not reported.
[[nodiscard]] std::expected<BacktestMetrics, EngineError> run_cpu_reference(
    const BacktestRequest& request, const BarObserver& observer);

}  // namespace lorvic

// ---- Compiled evaluation and the plain text path -----------------------
// The backtest compiles each condition list once per run and memoises
// indicator values by series and bar; these entry points expose that form
// and the plain path (text evaluated at every bar) so the two can be
// compared. Results are identical by contract.

namespace lorvic::detail {

// should_enter(lines, bars, i) for each i of `indices` in that order, through
// one compiled list sharing one memo. REQUIRES: every index < bars.size().
[[nodiscard]] std::vector<bool> should_enter_compiled(std::span<const std::string> lines, Bars bars,
                                                      std::span<const std::size_t> indices);
// should_exit_on_signal(lines, bars, i) for each i of `indices`, compiled.
// REQUIRES: every index < bars.size().
[[nodiscard]] std::vector<bool> should_exit_on_signal_compiled(
    std::span<const std::string> lines, Bars bars, std::span<const std::size_t> indices);
// run_cpu_reference with every condition evaluated from its text at every
// bar and every indicator recomputed.
[[nodiscard]] std::expected<BacktestMetrics, EngineError> run_cpu_reference_text_path(
    const BacktestRequest& request);

}  // namespace lorvic::detail
