// The pinned workload stage by stage: one backtest of slice 0's best plan
// (compiled and plain text path), the whole candidate loop of slice 0, the
// candidate range, one atom of each row family, and the request's JSON
// parse, canonical write and SHA-256.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/backtest_session.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/sweep.h"
#include "slice_runner/evaluation.h"
#include "slice_runner/fixture.h"
#include "slice_runner/pipeline.h"
#include "slice_runner/receipt.h"
#include "slice_runner/shell.h"
#include "slice_runner/validation.h"
#include "synthetic_bars.h"

namespace {

using canonical_json::Value;

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Everything the pipeline has in hand when stage 6 starts, for slice 0.
struct Slice0 {
  std::string request_text;
  Value request;
  slice_runner::SliceSelection selection;
  std::vector<lorvic::Bar> training;
  lorvic::LorvicPlan plan;
  lorvic::ParamAssignment best_params;
  double fee = 0.0;
};

const Slice0& slice0() {
  static const Slice0 data = [] {
    Slice0 d;
    d.request_text = read_file(PINNED_SOURCE_DIR "/requests/slice-0.json");
    auto request = slice_runner::parse_request(d.request_text);
    if (!request) std::abort();
    d.request = std::move(*request);
    auto selection = slice_runner::validate_slice(d.request);
    auto training = slice_runner::load_training_fixture();
    if (!selection || !training) std::abort();
    d.selection = std::move(*selection);
    d.training = std::move(training->bars);
    auto plan = slice_runner::parse_contract(d.selection.contract);
    if (!plan) std::abort();
    d.plan = std::move(*plan);
    // The best candidate as the program selects it.
    auto evaluation = slice_runner::evaluate_candidates(d.plan, d.selection.start, d.selection.end,
                                                        d.training, d.request);
    if (!evaluation) std::abort();
    d.best_params = evaluation->best.params;
    const Value* fee = d.request.pointer("/workload/executionContract/feeBps");
    if (fee == nullptr) std::abort();
    d.fee = fee->is_double() ? fee->as_double() : static_cast<double>(fee->as_unsigned());
    return d;
  }();
  return data;
}

lorvic::BacktestRequest best_request() {
  const Slice0& d = slice0();
  return lorvic::BacktestRequest{lorvic::apply_sweep_params_to_plan(d.plan, d.best_params),
                                 d.training, d.fee, false};
}

// ---- One backtest of the pinned best plan over the 800 training bars.

void BM_PinnedBestPlanCompiled(benchmark::State& state) {
  const lorvic::BacktestRequest request = best_request();
  for (auto _ : state) {
    auto metrics = lorvic::run_cpu_reference(request);
    benchmark::DoNotOptimize(metrics);
  }
  state.SetItemsProcessed(state.iterations());  // items/s = backtests per second
  state.counters["trades"] = static_cast<double>(lorvic::run_cpu_reference(request)->trades);
}
BENCHMARK(BM_PinnedBestPlanCompiled);

void BM_PinnedBestPlanTextPath(benchmark::State& state) {
  const lorvic::BacktestRequest request = best_request();
  for (auto _ : state) {
    auto metrics = lorvic::detail::run_cpu_reference_text_path(request);
    benchmark::DoNotOptimize(metrics);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PinnedBestPlanTextPath);

// What one candidate costs in the loop besides the backtest: its own plan,
// its own copy of the bars (assigned over the previous candidate's, as the
// loop does), and its fingerprinted record.
void BM_CandidatePlan(benchmark::State& state) {
  const Slice0& d = slice0();
  for (auto _ : state) {
    lorvic::LorvicPlan plan = lorvic::apply_sweep_params_to_plan(d.plan, d.best_params);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CandidatePlan);

void BM_CandidateBarsCopy(benchmark::State& state) {
  const Slice0& d = slice0();
  std::vector<lorvic::Bar> bars = d.training;
  for (auto _ : state) {
    slice_runner::copy_bars(d.training, bars);
    benchmark::DoNotOptimize(bars.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CandidateBarsCopy);

void BM_CandidateRecord(benchmark::State& state) {
  const Slice0& d = slice0();
  const lorvic::BacktestRequest request = best_request();
  const lorvic::BacktestMetrics metrics = *lorvic::run_cpu_reference(request);
  for (auto _ : state) {
    auto record = slice_runner::candidate_record(14, d.best_params, 3.208, metrics);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CandidateRecord);

// ---- Stage 6 of slice 0: range, 34 backtests, records, replay.

void BM_EvaluateCandidatesSlice0(benchmark::State& state) {
  const Slice0& d = slice0();
  for (auto _ : state) {
    auto result = slice_runner::evaluate_candidates(d.plan, d.selection.start, d.selection.end,
                                                    d.training, d.request);
    if (!result) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(d.selection.end - d.selection.start));
}
BENCHMARK(BM_EvaluateCandidatesSlice0)->Unit(benchmark::kMicrosecond);

// ---- Stages 1-3 and 7 of slice 0: request read and validated; receipt and
// response written from a finished evaluation.

void BM_ValidateSlice0(benchmark::State& state) {
  const Slice0& d = slice0();
  for (auto _ : state) {
    auto request = slice_runner::parse_request(d.request_text);
    if (!request) state.SkipWithError("request failed");
    auto selection = slice_runner::validate_slice(*request);
    if (!selection) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(selection);
  }
}
BENCHMARK(BM_ValidateSlice0)->Unit(benchmark::kMicrosecond);

void BM_ReceiptSlice0(benchmark::State& state) {
  const Slice0& d = slice0();
  auto training = slice_runner::load_training_fixture();
  auto evaluation = slice_runner::evaluate_candidates(d.plan, d.selection.start, d.selection.end,
                                                      d.training, d.request);
  if (!training || !evaluation) std::abort();
  for (auto _ : state) {
    // The stage takes the evaluation over; the copy handed to it is not timed.
    state.PauseTiming();
    slice_runner::EvaluationResult copy = *evaluation;
    state.ResumeTiming();
    auto response = slice_runner::build_slice_response(d.selection, *training, std::move(copy));
    if (!response) state.SkipWithError("receipt failed");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ReceiptSlice0)->Unit(benchmark::kMicrosecond);

void BM_CandidateRangePinned(benchmark::State& state) {
  const Slice0& d = slice0();
  for (auto _ : state) {
    auto range =
        lorvic::build_param_sweep_candidate_range(d.plan, 100, d.selection.start, d.selection.end);
    if (!range) state.SkipWithError("range failed");
    benchmark::DoNotOptimize(range);
  }
}
BENCHMARK(BM_CandidateRangePinned)->Unit(benchmark::kMicrosecond);

// ---- eval_condition, one representative atom per row family, over the
// bars a backtest visits.

struct Family {
  const char* name;
  const char* atom;
};
constexpr Family kFamilies[] = {
    {"crosses", "ema(9) crosses above ema(21)"},
    {"pair", "sma(10) > sma(30)"},
    {"threshold", "rsi(14) > 50"},
    {"price", "price > ema(20)"},
    {"volume", "volume > sma(volume, 20)"},
    {"bands", "price > bb_upper(20, 2)"},
    {"psar", "price > psar(0.02, 0.02, 0.2)"},
    {"linreg", "price > linreg(34, 0)"},
    {"vwap", "price > vwap"},
    {"prev_close+atr", "price > prev_close + atr(14) * 1.5"},
    {"candles", "candle_engulfing"},
    {"zscore", "zscore(20) < -2"},
    {"donchian", "price > donchian_high(20)"},
};

void BM_EvalConditionFamily(benchmark::State& state) {
  const Family& family = kFamilies[state.range(0)];
  const std::vector<lorvic::Bar>& bars = slice0().training;
  std::size_t i = lorvic::kFirstBar;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lorvic::eval_condition(family.atom, bars, i));
    if (++i == bars.size()) i = lorvic::kFirstBar;
  }
  state.SetLabel(family.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvalConditionFamily)->DenseRange(0, std::size(kFamilies) - 1);

// ---- The request's JSON: parse, canonical text, SHA-256 of that text.

void BM_RequestParseWriteHash(benchmark::State& state) {
  const std::string& text = slice0().request_text;
  for (auto _ : state) {
    auto value = canonical_json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    const std::string canonical = canonical_json::to_text(*value);
    benchmark::DoNotOptimize(canonical_json::sha256_bytes(canonical));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RequestParseWriteHash)->Unit(benchmark::kMicrosecond);

// The fixture stage: parse of the 1000 embedded bars and both fingerprints.
void BM_FixtureStage(benchmark::State& state) {
  for (auto _ : state) {
    auto training = slice_runner::load_training_fixture();
    if (!training) state.SkipWithError("fixture failed");
    benchmark::DoNotOptimize(training);
  }
}
BENCHMARK(BM_FixtureStage)->Unit(benchmark::kMicrosecond);

// The whole run of slice 0 in process, from request text to response text.
void BM_RunRequestSlice0(benchmark::State& state) {
  const std::string& text = slice0().request_text;
  for (auto _ : state) {
    auto response = slice_runner::run_request(text);
    if (!response) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_RunRequestSlice0)->Unit(benchmark::kMicrosecond);

// ---- Scaling: one backtest of the pinned best plan over synthetic bars of
// the fixture's shape (a random walk of opens, high/low/close offsets).

using bench_bars::random_walk;

void BM_BacktestScaling(benchmark::State& state) {
  lorvic::BacktestRequest request = best_request();
  request.bars = random_walk(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto metrics = lorvic::run_cpu_reference(request);
    benchmark::DoNotOptimize(metrics);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // bars per second
  state.counters["trades"] = static_cast<double>(lorvic::run_cpu_reference(request)->trades);
}
BENCHMARK(BM_BacktestScaling)
    ->Arg(800)
    ->Arg(8'000)
    ->Arg(80'000)
    ->Arg(800'000)
    ->Unit(benchmark::kMicrosecond);

// The same backtest through a session kept across iterations, with a kept
// workspace: its series are computed by the first (untimed) run, so what is
// timed is the bar loop over shared series, as every candidate of a sweep
// but the first sees it.
void BM_SessionBacktestScaling(benchmark::State& state) {
  const lorvic::BacktestRequest request = best_request();
  const lorvic::BacktestSession session(random_walk(static_cast<std::size_t>(state.range(0))));
  lorvic::BacktestWorkspace workspace;
  const auto first = session.run(request.plan, request.fee_bps, workspace);
  if (!first) state.SkipWithError("backtest failed");
  for (auto _ : state) {
    auto metrics = session.run(request.plan, request.fee_bps, workspace);
    benchmark::DoNotOptimize(metrics);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // bars per second
  state.counters["ns_per_bar"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (first) state.counters["trades"] = static_cast<double>(first->trades);
}
BENCHMARK(BM_SessionBacktestScaling)
    ->Arg(800)
    ->Arg(8'000)
    ->Arg(80'000)
    ->Arg(800'000)
    ->Unit(benchmark::kMicrosecond);

// A plan on indicators defined over the whole history (VWAP, OBV, RMA): each
// value sums every earlier bar, yet the memo's prefix forms keep the run
// linear in the number of bars.
void BM_BacktestScalingHistory(benchmark::State& state) {
  lorvic::BacktestRequest request;
  request.plan.entry_conditions = {"price > vwap and obv > 0", "or price crosses above rma(30)"};
  request.plan.exit_rules.exit_conditions = {"price < rma(30)"};
  request.bars = random_walk(static_cast<std::size_t>(state.range(0)));
  request.fee_bps = 10.0;
  for (auto _ : state) {
    auto metrics = lorvic::run_cpu_reference(request);
    benchmark::DoNotOptimize(metrics);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // bars per second
  state.counters["trades"] = static_cast<double>(lorvic::run_cpu_reference(request)->trades);
}
BENCHMARK(BM_BacktestScalingHistory)
    ->Arg(800)
    ->Arg(8'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
