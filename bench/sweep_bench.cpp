// The spread batch on a grid of about 1.5e13 combinations with the fast/slow
// rule active, sequential and on all cores, the candidate range of a
// realistic five-parameter plan, and applying candidates to a plan (named
// parameters, as the pinned contract has them, and positional rewriting).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "lorvic_cuda_engine/named_binding.h"
#include "lorvic_cuda_engine/sweep.h"

namespace {

using lorvic::ParamSpec;
using lorvic::SweepDimension;

std::vector<double> integers(int lo, int hi) {
  std::vector<double> v;
  for (int i = lo; i <= hi; ++i) v.push_back(i);
  return v;
}

std::vector<double> values_of(const ParamSpec& param) {
  return lorvic::param_values(param).value();
}

const std::vector<SweepDimension>& large_grid() {
  static const std::vector<SweepDimension> dims = {
      {"fast", integers(2, 60)},
      {"slow", integers(10, 250)},
      {"rsiLength", integers(2, 100)},
      {"rsiThreshold", values_of({"rsiThreshold", 10, 45, 30, false})},
      {"bbLength", integers(10, 60)},
      {"bbMultiplier", values_of({"bbMultiplier", 1, 3.5, 2, false})},
      {"atrLength", integers(5, 40)},
      {"takeProfitPct", values_of({"takeProfitPct", 0.5, 12, 5, false})},
      {"stopLossPct", values_of({"stopLossPct", 0.5, 6, 3, false})},
  };
  return dims;
}

// Arguments: requested count, workers (0 = all cores).
void BM_UniqueBatch(benchmark::State& state) {
  const auto& dims = large_grid();
  const auto requested = static_cast<std::size_t>(state.range(0));
  const auto workers = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    auto batch = lorvic::build_unique_variant_param_batch(dims, requested, workers);
    if (!batch || batch->size() != requested) state.SkipWithError("short batch");
    benchmark::DoNotOptimize(batch);
  }
  state.counters["grid"] = static_cast<double>(*lorvic::valid_combination_count(dims));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UniqueBatch)
    ->ArgNames({"R", "workers"})
    ->Args({100, 1})
    ->Args({100, 0})
    ->Args({10'000, 1})
    ->Args({10'000, 0})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CandidateRange(benchmark::State& state) {
  lorvic::LorvicPlan plan;
  plan.entry_conditions = {"sma(10) crosses above sma(30)", "rsi(14) < 70"};
  plan.params = {
      {"fast", 5, 20, 10, true},       {"slow", 20, 60, 30, true},
      {"rsi_period", 7, 21, 14, true}, {"rsi_max", 55, 80, 70, false},
      {"take_profit", 1, 8, 5, false},
  };
  for (auto _ : state) {
    auto range = lorvic::build_param_sweep_candidate_range(plan, 100, 0, 34);
    if (!range) state.SkipWithError("range failed");
    benchmark::DoNotOptimize(range);
  }
}
BENCHMARK(BM_CandidateRange)->Unit(benchmark::kMicrosecond);

// The pinned contract's plan as the parser leaves it: entry lines naming
// their parameters, bound to the defaults, with the sources kept.
lorvic::LorvicPlan named_plan() {
  lorvic::LorvicPlan plan;
  plan.name = "Torvo EMA Trend 10m";
  plan.asset = "TORVO/USDT";
  plan.entry_conditions = {"ema(fast) crosses above ema(slow)", "and rsi(rsiLength) > 50"};
  plan.take_profit_pct = 1.5;
  plan.stop_loss_pct = 1.0;
  plan.cooldown_bars = 3;
  plan.params = {
      {"fast", 4, 20, 8, true},          {"slow", 12, 60, 26, true},
      {"rsiLength", 7, 21, 14, true},    {"takeProfitPct", 0.5, 4, 1.5, false},
      {"stopLossPct", 0.5, 3, 1, false},
  };
  if (!lorvic::normalize_plan(plan)) std::abort();
  return plan;
}

// Arguments: 1 for the named plan, 0 for the positional one. Items are
// candidates applied, cycling through the 34 of slice 0's range.
void BM_ApplySweepParams(benchmark::State& state) {
  lorvic::LorvicPlan plan = named_plan();
  if (state.range(0) == 0) {
    plan.source_bindings.reset();
    plan.entry_conditions = {"ema(8) crosses above ema(26)", "and rsi(14) > 50"};
  }
  auto range = lorvic::build_param_sweep_candidate_range(named_plan(), 100, 0, 34);
  if (!range) std::abort();
  std::size_t k = 0;
  for (auto _ : state) {
    lorvic::LorvicPlan applied = lorvic::apply_sweep_params_to_plan(plan, (*range)[k].params);
    benchmark::DoNotOptimize(applied);
    if (++k == range->size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplySweepParams)->ArgName("named")->Arg(1)->Arg(0);

}  // namespace
