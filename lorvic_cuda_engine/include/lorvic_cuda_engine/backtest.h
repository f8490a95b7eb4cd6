// The bar-by-bar backtest of the CPU reference engine.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/indicators.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic {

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
