// Backtests per second on 800 bars: the compiled run against the plain path
// that re-reads every condition text and recomputes every indicator, for an
// EMA crossover with ATR exits and for the pinned contract's shape (EMA
// crossover and RSI filter, percent exits, a cooldown).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/cpu.h"

namespace {

using lorvic::BacktestRequest;
using lorvic::Bar;

// A seeded random walk with drifting regimes, so the crossover trades often.
std::vector<Bar> walk(std::size_t count) {
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::vector<Bar> bars;
  double close = 60000.0;
  double drift = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 50 == 0) drift = (next() - 0.5) * 60.0;
    const double open = close;
    close = std::max(1.0, open + drift + (next() - 0.5) * 300.0);
    Bar bar;
    bar.open = open;
    bar.high = std::max(open, close) + next() * 80.0;
    bar.low = std::min(open, close) - next() * 80.0;
    bar.close = close;
    bar.volume = 10.0 + 90.0 * next();
    bars.push_back(bar);
  }
  return bars;
}

BacktestRequest crossover_request() {
  BacktestRequest request;
  request.plan.entry_conditions = {"ema(9) crosses above ema(21)", "rsi(14) < 70"};
  request.plan.stop_loss_atr_multiple = 2.0;
  request.plan.stop_loss_atr_period = 14;
  request.plan.take_profit_atr_multiple = 3.0;
  request.plan.take_profit_atr_period = 14;
  request.bars = walk(800);
  request.fee_bps = 10.0;
  return request;
}

// Arguments of the pinned shape: fast and slow EMA periods, RSI period.
BacktestRequest pinned_shape_request(std::uint64_t fast, std::uint64_t slow, std::uint64_t rsi) {
  BacktestRequest request;
  request.plan.entry_conditions = {
      "ema(" + std::to_string(fast) + ") crosses above ema(" + std::to_string(slow) + ")",
      "and rsi(" + std::to_string(rsi) + ") > 50"};
  request.plan.take_profit_pct = 1.5;
  request.plan.stop_loss_pct = 1.0;
  request.plan.cooldown_bars = 3;
  request.bars = walk(800);
  request.fee_bps = 10.0;
  return request;
}

void BM_BacktestCompiled(benchmark::State& state) {
  const BacktestRequest request = crossover_request();
  for (auto _ : state) {
    auto result = lorvic::run_cpu_reference(request);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());  // items/s = backtests per second
  state.counters["trades"] = static_cast<double>(lorvic::run_cpu_reference(request)->trades);
}
BENCHMARK(BM_BacktestCompiled);

void BM_BacktestTextPath(benchmark::State& state) {
  const BacktestRequest request = crossover_request();
  for (auto _ : state) {
    auto result = lorvic::detail::run_cpu_reference_text_path(request);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BacktestTextPath);

void BM_BacktestPinnedShape(benchmark::State& state) {
  const BacktestRequest request = pinned_shape_request(
      static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)), 14);
  for (auto _ : state) {
    auto result = lorvic::run_cpu_reference(request);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["trades"] = static_cast<double>(lorvic::run_cpu_reference(request)->trades);
}
BENCHMARK(BM_BacktestPinnedShape)->ArgNames({"fast", "slow"})->Args({8, 26})->Args({9, 44});

}  // namespace
